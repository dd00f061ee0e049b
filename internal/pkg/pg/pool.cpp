#include "internal/pkg/pg/pool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "internal/logger/logger.h"
#include "internal/pkg/pg/errors.h"
#include "internal/pkg/pg/refusal.h"

namespace accrual::pg {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{2000};
// Work beyond this many waiting, or that waited this long for a thread, finds
// the database too far behind to be worth waiting for: it fails at once, as
// it would with the database away, instead of piling up.
constexpr std::size_t kMostWaiting = 4096;
constexpr std::chrono::seconds kLongestWait{5};

}  // namespace

struct Pool::Slot {
  Conn conn;
  std::uint64_t mark = 0;  // Health's mark when conn was opened
  Clock::time_point nextAttempt{};
  std::chrono::milliseconds pause{0};
  bool counted = false;  // conn is counted as open
};

Pool::Pool(Config config, std::size_t connections, std::shared_ptr<Monitor> monitor)
    : config_(std::move(config)),
      monitor_(std::move(monitor)),
      health_(monitor_->health),
      figures_(monitor_->figures) {
  for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

Pool::~Pool() {
  {
    locks::MutexLock lock(&mu_);
    stopping_ = true;
  }
  ready_.SignalAll();
  for (auto& t : threads_) t.join();
}

errs::Error Pool::Ping() {
  return Call([](Conn& c) { return c.Broken(); });
}

void Pool::submit(std::unique_ptr<Job> job) {
  job->given = Clock::now();
  {
    locks::MutexLock lock(&mu_);
    if (jobs_.size() < kMostWaiting) {
      jobs_.push_back(std::move(job));
      job = nullptr;
    }
  }
  if (job) {
    refuse(*job, "too much work waiting for the database");
    return;
  }
  ready_.Signal();
}

errs::Error Pool::GaveUp(const Waiter& w, std::uint64_t mark) {
  static const errs::Error overdue =
      errs::Error::Wrap("no answer within a request's deadline: ", ErrConnection);
  if (!w.Cancelled()) {
    Errors().overdue.Add();
    Overdue(mark, overdue);
  }
  return ErrConnection;
}

void Pool::refuse(Job& job, std::string_view why) {
  Conn none = Conn::Unavailable(why);
  try {
    job.Run(none);
  } catch (const std::exception& e) {
    logger::Log.Error("database work failed", {{"error", e.what()}});
  }
}

void Pool::work() {
  Slot slot;
  while (true) {
    std::unique_ptr<Job> job;
    {
      locks::MutexLock lock(&mu_);
      while (!stopping_ && jobs_.empty()) ready_.Wait(&mu_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (job->Abandoned()) continue;
    if (Clock::now() - job->given > kLongestWait) {
      refuse(*job, "waited too long for a connection to the database");
      continue;
    }
    prepare(slot);
    const bool wasHealthy = slot.conn.Healthy();
    const std::uint64_t answered = slot.conn.Answered();
    const Clock::time_point started = Clock::now();
    figures_.waited.Observe(std::chrono::duration<double>(started - job->given).count());
    try {
      job->Run(slot.conn);
    } catch (const std::exception& e) {
      logger::Log.Error("database work failed", {{"error", e.what()}});
    }
    if (wasHealthy) {
      figures_.held.Observe(std::chrono::duration<double>(Clock::now() - started).count());
    }
    countOpen(slot);
    if (wasHealthy && !slot.conn.Healthy()) {
      health_.Failed(slot.mark, slot.conn.Broken());
    } else if (slot.conn.Answered() > answered) {
      // An answer ends trouble that was only slowness.
      health_.Connected();
    }
  }
}

void Pool::countOpen(Slot& slot) {
  if (slot.conn.Healthy() == slot.counted) return;
  slot.counted = !slot.counted;
  figures_.open.fetch_add(slot.counted ? 1 : -1, std::memory_order_relaxed);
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
  const bool troubled = health_.Troubled();
  if (now < slot.nextAttempt && troubled) return;
  // A database that does not answer holds an attempt for the whole connect
  // timeout: one thread tries while the others' work fails at once.
  if (troubled && probing_.exchange(true)) return;
  const std::uint64_t mark = health_.Mark();
  errs::Error err = slot.conn.Open(config_);
  if (troubled) probing_ = false;
  if (err) {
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

}  // namespace accrual::pg
