#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admin/exposition.h"
#include "internal/httpserver/handler.h"
#include "internal/httpserver/router.h"
#include "internal/pkg/locks/mutex.h"

namespace accrual::admin {

// RequestMetrics counts the requests a router serves: by route, method and
// status, their durations by route, and those in flight. Counting costs the
// request path no lock and no shared write: each thread that serves requests
// counts into a slot of its own, which only it writes (plain loads and stores
// of relaxed atomics), and a scrape sums the slots. A thread takes its slot
// under a lock once, on its first request.
class RequestMetrics {
 public:
  // Up to kMaxRoutes routes of router are told apart.
  static constexpr std::size_t kMaxRoutes = 31;

  // router must outlive this and keep its routes.
  explicit RequestMetrics(const httpserver::Router& router);
  ~RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // A handler serving through the router and counting each request; this
  // must outlive it. The duration runs from the handler's start to its end,
  // before the answer is written. Requests the server refuses before routing
  // (a malformed head, say) are not counted here.
  httpserver::Handler Counted();

  // Appends the request families to out.
  void Expose(Exposition& out) const;

  // Requests answered so far with status on the route of method and pattern
  // (an empty pattern: none matched), for figures derived from them.
  std::uint64_t Answered(std::string_view method, std::string_view pattern, int status) const;

  struct Slot;

 private:
  // The calling thread's slot.
  Slot& slot();
  static boost::asio::awaitable<void> serve(RequestMetrics& m, httpserver::ResponseWriter& w,
                                            httpserver::Request& r);

  const httpserver::Router& router_;
  const std::uint64_t id_;  // tells this counter's slots from another's
  mutable locks::Mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_ GUARDED_BY(mu_);  // not what is in them
};

}  // namespace accrual::admin
