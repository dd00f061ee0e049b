#include "internal/admin/request_metrics.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <thread>

namespace accrual::admin {

namespace {

constexpr std::array<std::string_view, 9> kMethods = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                      "PATCH",   "POST",   "PUT", "TRACE"};
constexpr std::size_t kOtherMethod = kMethods.size();

// Upper bounds of the duration buckets, in seconds: the service answers
// most requests well under a millisecond, a database round trip in a few.
constexpr std::array<double, 16> kBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                             0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                             1,      2.5,     5,      10};

// Distinct (route, method, status) triples one thread keeps apart; a thread
// that meets more counts the rest as untabled.
constexpr std::size_t kTableSize = 256;

std::size_t methodIndex(std::string_view m) {
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    if (kMethods[i] == m) return i;
  return kOtherMethod;
}

// route is 0 for none matched, i+1 for route i; status is kept below 1000.
std::uint32_t key(std::size_t route, std::size_t method, int status) {
  auto s = static_cast<std::uint32_t>(status < 0 || status > 999 ? 0 : status);
  return (static_cast<std::uint32_t>(route) << 14 | static_cast<std::uint32_t>(method) << 10 | s) +
         1;
}

// Only the owning thread writes a slot: an increment needs no atomic
// read-modify-write.
void bump(std::atomic<std::uint64_t>& a, std::uint64_t by = 1) {
  a.store(a.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

std::atomic<std::uint64_t> nextId{1};

// The slot of the counter the calling thread last counted for.
struct Cached {
  std::uint64_t id = 0;
  RequestMetrics::Slot* slot = nullptr;
};
thread_local Cached cached;

// Remembers the status a handler fixes, forwarding everything.
class StatusWriter final : public httpserver::ResponseWriter {
 public:
  explicit StatusWriter(httpserver::ResponseWriter& inner) : inner_(inner) {}
  void SetHeader(std::string_view name, std::string_view value) override {
    inner_.SetHeader(name, value);
  }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    inner_.Write(data);
  }
  // An answer without a status fixed goes out as 200.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  httpserver::ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace

struct RequestMetrics::Slot {
  explicit Slot(std::thread::id t) : thread(t) {}
  const std::thread::id thread;
  std::array<std::atomic<std::uint32_t>, kTableSize> keys{};
  std::array<std::atomic<std::uint64_t>, kTableSize> counts{};
  std::atomic<std::uint64_t> untabled{0};
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> finished{0};
  // By route as keyed: per bucket (not cumulative; the last is +Inf), and
  // the sum of durations in nanoseconds.
  std::array<std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1>, kMaxRoutes + 1> buckets{};
  std::array<std::atomic<std::uint64_t>, kMaxRoutes + 1> sumNanos{};

  void count(std::uint32_t k) {
    std::size_t i = (k * 2654435761u) % kTableSize;
    for (std::size_t probes = 0; probes < kTableSize; ++probes, i = (i + 1) % kTableSize) {
      std::uint32_t at = keys[i].load(std::memory_order_relaxed);
      if (at == k) {
        bump(counts[i]);
        return;
      }
      if (at == 0) {
        bump(counts[i]);
        // A scrape that sees the key sees its count.
        keys[i].store(k, std::memory_order_release);
        return;
      }
    }
    bump(untabled);
  }

  void time(std::size_t route, std::chrono::nanoseconds took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t b = 0;
    while (b < kBuckets.size() && seconds > kBuckets[b]) ++b;
    bump(buckets[route][b]);
    bump(sumNanos[route], static_cast<std::uint64_t>(took.count()));
  }
};

RequestMetrics::RequestMetrics(const httpserver::Router& router)
    : router_(router), id_(nextId.fetch_add(1)) {
  if (router.RouteCount() > kMaxRoutes) throw std::length_error("too many routes to count");
}

RequestMetrics::~RequestMetrics() = default;

RequestMetrics::Slot& RequestMetrics::slot() {
  if (cached.id == id_) return *cached.slot;
  locks::MutexLock lock(&mu_);
  const auto self = std::this_thread::get_id();
  Slot* found = nullptr;
  for (auto& s : slots_)
    if (s->thread == self) found = s.get();
  if (found == nullptr) {
    slots_.push_back(std::make_unique<Slot>(self));
    found = slots_.back().get();
  }
  cached = {id_, found};
  return *found;
}

httpserver::Handler RequestMetrics::Counted() {
  return
      [this](httpserver::ResponseWriter& w, httpserver::Request& r) { return serve(*this, w, r); };
}

boost::asio::awaitable<void> RequestMetrics::serve(RequestMetrics& m, httpserver::ResponseWriter& w,
                                                   httpserver::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t method = methodIndex(r.Method());
  bump(m.slot().started);
  StatusWriter counted(w);
  int route = -1;
  int status = 0;
  std::exception_ptr thrown;
  try {
    co_await m.router_.Serve(counted, r, &route);
    status = counted.status();
  } catch (...) {
    thrown = std::current_exception();
    status = 500;  // the server's answer to a handler that threw
  }
  // A connection stays on its thread, so this is the slot counted into
  // above; it is looked up again rather than held across the wait all the
  // same, as it costs a thread-local read.
  Slot& s = m.slot();
  const std::size_t routeKey = static_cast<std::size_t>(route + 1);
  s.count(key(routeKey, method, status));
  s.time(routeKey, std::chrono::steady_clock::now() - start);
  bump(s.finished);
  if (thrown) std::rethrow_exception(thrown);
}

namespace {

// Sums of every slot's figures, taken at a scrape.
struct Totals {
  std::map<std::uint32_t, std::uint64_t> requests;  // by key
  std::uint64_t untabled = 0;
  std::uint64_t inFlight = 0;
  std::array<std::array<std::uint64_t, kBuckets.size() + 1>, RequestMetrics::kMaxRoutes + 1>
      buckets{};
  std::array<std::uint64_t, RequestMetrics::kMaxRoutes + 1> sumNanos{};
};

std::string_view methodName(std::size_t i) { return i < kMethods.size() ? kMethods[i] : "other"; }

// Adds up every slot.
Totals sum(const std::vector<std::unique_ptr<RequestMetrics::Slot>>& slots) {
  Totals t;
  // Finished first, over every slot (a request may in principle end on
  // another thread than it began on): whatever had finished had started.
  std::uint64_t finished = 0, started = 0;
  for (const auto& s : slots) finished += s->finished.load(std::memory_order_relaxed);
  for (const auto& s : slots) started += s->started.load(std::memory_order_relaxed);
  t.inFlight = started >= finished ? started - finished : 0;
  for (const auto& s : slots) {
    for (std::size_t i = 0; i < kTableSize; ++i) {
      std::uint32_t k = s->keys[i].load(std::memory_order_acquire);
      if (k != 0) t.requests[k] += s->counts[i].load(std::memory_order_relaxed);
    }
    t.untabled += s->untabled.load(std::memory_order_relaxed);
    for (std::size_t r = 0; r <= RequestMetrics::kMaxRoutes; ++r) {
      for (std::size_t b = 0; b <= kBuckets.size(); ++b)
        t.buckets[r][b] += s->buckets[r][b].load(std::memory_order_relaxed);
      t.sumNanos[r] += s->sumNanos[r].load(std::memory_order_relaxed);
    }
  }
  return t;
}

}  // namespace

void RequestMetrics::Expose(Exposition& out) const {
  Totals t;
  {
    locks::MutexLock lock(&mu_);
    t = sum(slots_);
  }
  // A request no route took is labelled with no route.
  auto routeName = [this](std::size_t keyed) {
    return keyed == 0 ? std::string_view("unmatched") : router_.RoutePattern(keyed - 1);
  };
  out.Family("accrual_http_requests_total", "counter",
             "HTTP requests answered, by route pattern, method and status.");
  for (const auto& [k, n] : t.requests) {
    std::uint32_t raw = k - 1;
    std::string status = std::to_string(raw & 1023);
    out.Sample("accrual_http_requests_total",
               {{"route", routeName(raw >> 14)},
                {"method", methodName((raw >> 10) & 15)},
                {"status", status}},
               n);
  }
  out.Family("accrual_http_requests_untabled_total", "counter",
             "HTTP requests answered past the number of label sets a thread keeps apart.");
  out.Sample("accrual_http_requests_untabled_total", {}, t.untabled);
  out.Family("accrual_http_requests_in_flight", "gauge", "HTTP requests being handled now.");
  out.Sample("accrual_http_requests_in_flight", {}, t.inFlight);

  out.Family("accrual_http_request_duration_seconds", "histogram",
             "Time from a request's routing to its answer being ready, by route pattern.");
  // Routes of one pattern with different methods share its series.
  std::vector<std::string_view> done;
  for (std::size_t first = 0; first <= router_.RouteCount(); ++first) {
    std::string_view name = routeName(first);
    bool seen = false;
    for (auto d : done) seen = seen || d == name;
    if (seen) continue;
    done.push_back(name);
    std::array<std::uint64_t, kBuckets.size() + 1> counts{};
    std::uint64_t nanos = 0;
    for (std::size_t r = first; r <= router_.RouteCount(); ++r) {
      if (routeName(r) != name) continue;
      for (std::size_t b = 0; b <= kBuckets.size(); ++b) counts[b] += t.buckets[r][b];
      nanos += t.sumNanos[r];
    }
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b <= kBuckets.size(); ++b) {
      cumulative += counts[b];
      char le[32];
      if (b < kBuckets.size()) {
        std::snprintf(le, sizeof le, "%g", kBuckets[b]);
      } else {
        std::snprintf(le, sizeof le, "+Inf");
      }
      out.Sample("accrual_http_request_duration_seconds_bucket", {{"route", name}, {"le", le}},
                 cumulative);
    }
    out.Sample("accrual_http_request_duration_seconds_sum", {{"route", name}},
               static_cast<double>(nanos) / 1e9);
    out.Sample("accrual_http_request_duration_seconds_count", {{"route", name}}, cumulative);
  }
}

std::uint64_t RequestMetrics::Answered(std::string_view method, std::string_view pattern,
                                       int status) const {
  Totals t;
  {
    locks::MutexLock lock(&mu_);
    t = sum(slots_);
  }
  std::uint64_t n = 0;
  const std::size_t m = methodIndex(method);
  for (std::size_t r = 0; r <= router_.RouteCount(); ++r) {
    std::string_view name = r == 0 ? std::string_view() : router_.RoutePattern(r - 1);
    if (name == pattern) {
      auto it = t.requests.find(key(r, m, status));
      if (it != t.requests.end()) n += it->second;
    }
  }
  return n;
}

}  // namespace accrual::admin
