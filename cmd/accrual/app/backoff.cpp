/*
 * Spaces retries by each order's own failure count, while one quiet period shared by all orders
 * limits the log.
 */
#include "cmd/accrual/app/backoff.h"

#include <algorithm>
#include <string>

#include "internal/logger/logger.h"

namespace accrual::app {

Backoff::Clock::duration Backoff::Wait(unsigned failures) {
  Clock::duration wait = kFirstWait;
  // Stopping at the cap prevents overflow for large counts: the eighth failure gives 1280 ms, the
  // ninth 2560 ms, cut to 2 s.
  for (unsigned i = 1; i < failures && wait < kLongestWait; ++i) wait *= 2;
  return std::min(wait, kLongestWait);
}

Backoff::Clock::duration Backoff::Failed(std::string_view order, unsigned failures,
                                         const errs::Error& err) {
  Clock::duration wait = Wait(failures);
  ++unreported_;
  Clock::time_point now = Clock::now();
  // Failures that return here stay in unreported_, so the next line logged counts them.
  if (now < quietUntil_) return wait;

  quietUntil_ = now + wait;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  logger::Log.Warn("cannot calculate accrual, retrying later",
                   {{"order", order},
                    {"error", err.message()},
                    {"retry_in", std::to_string(ms) + "ms"},
                    {"failures", std::to_string(unreported_)}});
  unreported_ = 0;
  return wait;
}

}  // namespace accrual::app
