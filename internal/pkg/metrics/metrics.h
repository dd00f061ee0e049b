#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace accrual::metrics {

// Counter is a count that only grows, added to from any thread. For events
// that cost far more than an atomic add (a commit, a merge, an order's end);
// the request path counts per thread instead.
class Counter {
 public:
  void Add(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// Histogram sorts observations into buckets fixed at construction, from any
// thread, for a scrape to read. A scrape that runs during observations may
// see a count and a sum that disagree by the ones in flight; each bucket
// only grows.
class Histogram {
 public:
  // bounds: the buckets' upper bounds, ascending; +Inf is implied.
  explicit Histogram(std::initializer_list<double> bounds)
      : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
    for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i] = 0;
  }
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v) {
    auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v);
    counts_[static_cast<std::size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
  }

  // What a scrape shows: per bucket the count of observations at most its
  // bound (the last, +Inf, is the count of all), and their sum.
  struct Snapshot {
    std::span<const double> bounds;
    std::vector<std::uint64_t> cumulative;  // bounds.size() + 1 entries
    double sum = 0;
    std::uint64_t count() const { return cumulative.back(); }
  };
  Snapshot Read() const {
    Snapshot s{bounds_, std::vector<std::uint64_t>(bounds_.size() + 1), 0};
    std::uint64_t running = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
      running += counts_[i].load(std::memory_order_relaxed);
      s.cumulative[i] = running;
    }
    s.sum = sum_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  const std::vector<double> bounds_;
  const std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// Pulse is a worker thread's sign of life for a health check. The worker
// says when it starts work of its own (Busy), shows progress (Beat) every so
// often while at it, and says when it goes to wait for something else
// (Idle): a wait for work, or for the database, is not a hang of its own.
// It is stuck while busy without progress for longer than a limit.
class Pulse {
 public:
  void Busy() {
    Beat();
    busy_.store(true, std::memory_order_release);
  }
  void Beat() { last_.store(now(), std::memory_order_relaxed); }
  void Idle() { busy_.store(false, std::memory_order_release); }
  bool Stuck(std::chrono::nanoseconds limit) const {
    return busy_.load(std::memory_order_acquire) &&
           now() - last_.load(std::memory_order_relaxed) > limit.count();
  }

 private:
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::atomic<bool> busy_{false};
  std::atomic<std::int64_t> last_{0};
};

// Bucket bounds in seconds for waits from a fraction of a millisecond to a
// minute: database round trips, merges, an order's time to its end.
inline constexpr std::initializer_list<double> kSecondsBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

}  // namespace accrual::metrics
