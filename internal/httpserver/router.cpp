/*
 * Picks the handler for a request by trying the registered routes in order and runs it as a
 * coroutine. Patterns are split into segments once, at registration; a request's path is walked
 * segment by segment against them without being copied into a list. The values of parameters are
 * collected on the way and reach the handler through a wrapper around the request. Routes are only
 * read while serving, so they must all be registered before requests arrive.
 */
#include "internal/httpserver/router.h"

#include <array>
#include <utility>

#include "internal/httpserver/routing_path.h"
#include "internal/pkg/text/ascii.h"

namespace accrual::httpserver {

namespace {

constexpr std::array<std::string_view, 9> kStandardMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

// Yields at least one segment, and keeps empty ones: "/" gives one empty segment, and
// "/api/orders/" gives "api", "orders" and "", so a trailing slash makes a different pattern.
std::vector<std::string_view> splitSegments(std::string_view path) {
  // A leading '/' is part of every pattern; the rest splits on '/'.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isParam(std::string_view seg) {
  // The name must have at least one character, so "{}" is matched as literal text.
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// The request as routed: everything as sent, plus the route's path values,
// which view the routing path.
class RoutedRequest final : public Request {
 public:
  static constexpr std::size_t kMaxValues = 8;
  using Value = std::pair<std::string_view, std::string_view>;

  // Keeps a reference and a pointer, not copies: the inner request and the values array must
  // outlive this object. Serve holds the array in its own coroutine frame while the handler runs.
  RoutedRequest(Request& inner, const Value* values, std::size_t count)
      : inner_(inner), values_(values), count_(count) {}

  std::string_view Method() const override { return inner_.Method(); }
  std::string_view Target() const override { return inner_.Target(); }
  std::string_view Header(std::string_view name) const override { return inner_.Header(name); }
  std::string_view PathValue(std::string_view name) const override {
    // This route's values hide those of the same name in the inner request, which may itself come
    // from an outer router; other names fall through to it.
    for (std::size_t i = 0; i < count_; ++i)
      if (values_[i].first == name) return values_[i].second;
    return inner_.PathValue(name);
  }
  boost::asio::awaitable<errs::Result<std::string_view>> ReadBody() override {
    return inner_.ReadBody();
  }
  const context::Context& Context() const override { return inner_.Context(); }

 private:
  Request& inner_;
  const Value* values_;
  std::size_t count_;
};

}  // namespace

std::string_view TargetPath(std::string_view target) {
  // A target in absolute form ("http://host/api/goods") routes on its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        text::EqualFoldAscii(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      std::size_t end = rest.find_first_of("/?#");
      target =
          end == std::string_view::npos || rest[end] != '/' ? std::string_view() : rest.substr(end);
      break;
    }
  }
  return target.substr(0, target.find('?'));
}

void Router::Handle(std::string method, std::string_view pattern, Handler h) {
  Route r{std::move(method), std::string(pattern), {}, std::move(h)};
  for (auto seg : splitSegments(pattern)) r.segments.emplace_back(seg);
  routes_.push_back(std::move(r));
}

boost::asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r, int* route) const {
  if (route != nullptr) *route = -1;
  const std::string_view method = r.Method();
  bool standard = false;
  // The comparison is case-sensitive, so "get" is not a standard method and is answered with 405
  // whatever the path.
  for (auto m : kStandardMethods) standard = standard || m == method;
  if (!standard) {
    w.WriteHeader(405);
    co_return;
  }
  // The decoded path may live in scratch, and path, the segments and the values view it. As a
  // local of the coroutine it stays alive while the handler is suspended.
  std::string scratch;
  const std::string_view path = detail::RoutingPath(r.Target(), scratch);
  if (path.empty() || path.front() != '/') {
    Error(w, "404 page not found", 404);
    co_return;
  }
  const std::string_view segments = path.substr(1);
  bool pathKnown = false;
  RoutedRequest::Value values[RoutedRequest::kMaxValues];
  for (std::size_t index = 0; index < routes_.size(); ++index) {
    const Route& candidate = routes_[index];
    std::size_t count = 0;
    bool match = true;
    std::string_view rest = segments;
    std::size_t i = 0;
    // Takes one segment of the path per turn and compares it with the pattern's. For
    // "/api/orders/17" and "/api/orders/{number}", "api" and "orders" match as text, then "17" is
    // stored under "number" and i ends at 3.
    for (bool more = true; match && more; ++i) {
      auto slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      more = slash != std::string_view::npos;
      rest = more ? rest.substr(slash + 1) : std::string_view();
      if (i >= candidate.segments.size()) {
        match = false;
        break;
      }
      const std::string& want = candidate.segments[i];
      if (isParam(want)) {
        // A pattern with more than kMaxValues parameters can never match, as the array has no room
        // for the next value.
        if (seg.empty() || count == RoutedRequest::kMaxValues) {
          match = false;
        } else {
          values[count++] = {std::string_view(want).substr(1, want.size() - 2), seg};
        }
      } else {
        match = want == seg;
      }
    }
    // A path shorter than the pattern leaves the loop with match still true; only the count of
    // segments shows that the pattern has some left.
    if (!match || i != candidate.segments.size()) continue;
    pathKnown = true;
    // The search goes on, since a later route may have the same path with this method. 405 is
    // given only after all routes were tried. Among routes that fit both, the first registered
    // wins.
    if (candidate.method != method) continue;
    if (route != nullptr) *route = static_cast<int>(index);
    RoutedRequest routed(r, values, count);
    co_await candidate.handler(w, routed);
    co_return;
  }
  if (pathKnown) {
    w.WriteHeader(405);
  } else {
    Error(w, "404 page not found", 404);
  }
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { return Serve(w, r); };
}

}  // namespace accrual::httpserver
