#pragma once

#include <chrono>
#include <string_view>

#include "internal/pkg/errs/errs.h"

namespace accrual::app {

// Backoff spaces the attempts at an order whose calculation keeps failing, so
// that a failing rule store neither makes the calculator spin nor holds up the
// orders behind it, and keeps the log to one line per back-off. Used by the
// calculator's thread alone.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kFirstWait = std::chrono::milliseconds(10);
  static constexpr Clock::duration kLongestWait = std::chrono::seconds(2);

  // How long an order waits before its next attempt after its failures-th
  // failure (failures >= 1): kFirstWait, doubled with each further failure,
  // at most kLongestWait.
  static Clock::duration Wait(unsigned failures);

  // Notes a failed attempt at order and gives the wait before the next one.
  // Logs err at warn level unless a line went out within the back-off then
  // running; the line counts the failures it stands for.
  Clock::duration Failed(std::string_view order, unsigned failures, const errs::Error& err);

 private:
  Clock::time_point quietUntil_{};
  unsigned unreported_ = 0;  // failures since the last line
};

}  // namespace accrual::app
