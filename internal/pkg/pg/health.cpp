#include "internal/pkg/pg/health.h"

#include "internal/logger/logger.h"

namespace accrual::pg {

std::uint64_t Health::Mark() const {
  locks::MutexLock lock(&mu_);
  return episodes_;
}

void Health::Failed(std::uint64_t mark, const errs::Error& err) {
  {
    locks::MutexLock lock(&mu_);
    if (troubled_ || mark < episodes_) return;
    troubled_ = true;
    ++episodes_;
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
