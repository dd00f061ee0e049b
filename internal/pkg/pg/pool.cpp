#include "internal/pkg/pg/pool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "internal/logger/logger.h"

namespace pg {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{2000};

}  // namespace

struct Pool::Slot {
  Conn conn;
  std::uint64_t mark = 0;  // Health's mark when conn was opened
  Clock::time_point nextAttempt{};
  std::chrono::milliseconds pause{0};
};

Pool::Pool(Config config, std::size_t connections) : config_(std::move(config)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

errs::Error Pool::Ping() {
  return Call([](Conn& c) { return c.Broken(); });
}

void Pool::submit(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void Pool::work() {
  Slot slot;
  while (true) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    prepare(slot);
    const bool wasHealthy = slot.conn.Healthy();
    try {
      job->Run(slot.conn);
    } catch (const std::exception& e) {
      logger::Log.Error("database work failed", {{"error", e.what()}});
    }
    if (wasHealthy && !slot.conn.Healthy()) health_.Failed(slot.mark, slot.conn.Broken());
  }
}

void Pool::prepare(Slot& slot) {
  if (slot.conn.Healthy()) {
    if (slot.conn.CheckAlive()) return;
    health_.Failed(slot.mark, slot.conn.Broken());
  }
  // While the database stays away, work fails at once between attempts
  // instead of each piece waiting for a connection attempt of its own. Once
  // another connection got through, the trouble is over: try at once.
  const Clock::time_point now = Clock::now();
  if (now < slot.nextAttempt && health_.Troubled()) return;
  const std::uint64_t mark = health_.Mark();
  if (errs::Error err = slot.conn.Open(config_)) {
    health_.Failed(mark, err);
    slot.pause = std::clamp(slot.pause * 2, kFirstPause, kLongestPause);
    slot.nextAttempt = Clock::now() + slot.pause;
    return;
  }
  slot.mark = mark;
  slot.pause = std::chrono::milliseconds{0};
  slot.nextAttempt = {};
  health_.Connected();
  logger::Log.Debug("database connected");
}

}  // namespace pg
