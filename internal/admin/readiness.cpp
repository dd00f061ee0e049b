/*
 * Checks the stored state first, so a starting or draining instance gets its answer without the
 * database being asked.
 */
#include "internal/admin/readiness.h"

namespace accrual::admin {

std::string Readiness::NotReady() const {
  switch (state_.load(std::memory_order_acquire)) {
    case kStarting:
      return "starting";
    case kDraining:
      return "draining";
    default:
      break;
  }
  if (troubled_ && troubled_()) return "database unavailable";
  return {};
}

}  // namespace accrual::admin
