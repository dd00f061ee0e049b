/*
 * Measures whether event loops respond by posting a small handler to each and noting when it was
 * sent. A timer on the home loop repeats the round, while Stuck, which may run on another thread,
 * reads the same atomics and adds the workers whose pulse reports them stuck.
 */
#include "internal/admin/heartbeat.h"

#include <boost/asio/post.hpp>

namespace accrual::admin {

namespace {

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Heartbeat::Heartbeat(boost::asio::io_context& home, std::vector<boost::asio::io_context*> loops,
                     std::vector<Worker> workers)
    : timer_(home), loops_(std::move(loops)), workers_(std::move(workers)) {
  for (std::size_t i = 0; i < loops_.size(); ++i) beats_.push_back(std::make_shared<Beat>());
}

void Heartbeat::Start() { beat(); }

void Heartbeat::beat() {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    std::shared_ptr<Beat> b = beats_[i];
    // Skipping keeps the first send time, so the age of an unanswered beat grows across rounds:
    // sent at 0 s and still pending at 1.2 s, it exceeds a limit of 1 s.
    if (b->pending.load(std::memory_order_acquire)) continue;  // still on its way
    // The time is stored before the release of pending, so a reader that acquires pending as true
    // also sees the time of that beat.
    b->sentAt.store(nowNanos(), std::memory_order_relaxed);
    b->pending.store(true, std::memory_order_release);
    boost::asio::post(*loops_[i], [b] { b->pending.store(false, std::memory_order_release); });
  }
  timer_.expires_after(kInterval);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) beat();
  });
}

std::vector<std::string> Heartbeat::Stuck(std::chrono::milliseconds limit) const {
  std::vector<std::string> stuck;
  const std::int64_t now = nowNanos();
  const std::int64_t limitNanos = std::chrono::nanoseconds(limit).count();
  for (std::size_t i = 0; i < beats_.size(); ++i) {
    const Beat& b = *beats_[i];
    if (!b.pending.load(std::memory_order_acquire)) continue;
    if (now - b.sentAt.load(std::memory_order_relaxed) > limitNanos)
      stuck.push_back("io thread " + std::to_string(i));
  }
  for (const Worker& w : workers_)
    if (w.pulse->Stuck(limit)) stuck.push_back(w.name);
  return stuck;
}

}  // namespace accrual::admin
