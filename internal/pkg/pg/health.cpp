/*
 * Opens and closes outage episodes under the lock, then logs once it is released, so that writing
 * the warning never holds up another connection's report.
 */
#include "internal/pkg/pg/health.h"

#include "internal/logger/logger.h"

namespace accrual::pg {

// Read on every registration: without the lock, which only a change takes.
std::uint64_t Health::Mark() const { return episodes_.load(std::memory_order_acquire); }

void Health::Failed(std::uint64_t mark, const errs::Error& err) {
  {
    locks::MutexLock lock(&mu_);
    // After one episode has ended, episodes_ is 1: a failure with mark 0 is dropped, one with mark
    // 1 opens the second.
    if (troubled_ || mark < episodes_.load(std::memory_order_relaxed)) return;
    troubled_ = true;
    episodes_.fetch_add(1, std::memory_order_release);
  }
  logger::Log.Warn("database unavailable", {{"error", err.message()}});
}

void Health::Connected() {
  if (!troubled_.load(std::memory_order_acquire)) return;
  {
    locks::MutexLock lock(&mu_);
    if (!troubled_) return;
    troubled_ = false;
  }
  logger::Log.Warn("database available again");
}

bool Health::Troubled() const { return troubled_.load(std::memory_order_acquire); }

}  // namespace accrual::pg
