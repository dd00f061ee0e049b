#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/handler.h"

namespace accrual::httpserver {

// Router sends a request to the handler registered for its method and path.
// Paths are matched byte for byte, without cleaning; the query is ignored.
// A pattern segment "{name}" matches one non-empty segment, handed to the
// handler as the path value name. Unknown paths get 404 "404 page not found",
// known paths with another method 405 with an empty body, methods outside the
// standard nine 405 everywhere. A path with a bad percent escape is refused by
// the server before it reaches a router.
class Router {
 public:
  // Registers h for method and pattern ("/api/orders/{number}").
  void Handle(std::string method, std::string_view pattern, Handler h);

  // Serves one request. The router must outlive the returned coroutine. When
  // route is given, it is set to the index of the route the request was
  // handed to (in the order of Handle), or -1 when none took it.
  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& r, int* route = nullptr) const;

  // The routes in the order they were registered, for those who label
  // requests by route.
  std::size_t RouteCount() const { return routes_.size(); }
  std::string_view RouteMethod(std::size_t i) const { return routes_[i].method; }
  std::string_view RoutePattern(std::size_t i) const { return routes_[i].pattern; }

  // A handler serving through this router, which must outlive it.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" stands for a parameter
    Handler handler;
  };
  std::vector<Route> routes_;
};

// The path part of a request target: before any '?', and for a target in
// absolute form ("http://host/path?q") the part after the host (empty if none).
std::string_view TargetPath(std::string_view target);

}  // namespace accrual::httpserver
