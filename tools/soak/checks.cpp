/*
 * Turns the figures of a finished run into pass/fail lines, each with a detail text that shows the
 * measured values whether it passed or not. Evaluate only reads Figures, so the counts, latencies
 * and exit status must be final before it is called. The answer checks add up the mix and the
 * burst, while the order check covers the mix alone.
 */
#include "tools/soak/checks.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

namespace accrual::soak {

namespace {

// Unused arguments are ignored by snprintf, so fmt may hold one to three conversions, all for
// doubles. Longer text is cut at 255 characters.
std::string format(const char* fmt, double a, double b = 0, double c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

}  // namespace

std::vector<Check> Evaluate(const Figures& f) {
  std::vector<Check> out;
  // The wait macros mean something only for a real wait status, so -1 (no exit in time) is ruled
  // out first.
  bool exitedCleanly = f.exitStatus >= 0 && WIFEXITED(f.exitStatus);
  // A service that did not exit in time is not counted as crashed; it fails the SIGTERM check
  // below instead.
  out.push_back({"no crash", !f.crashed && (f.exitStatus < 0 || exitedCleanly),
                 f.crashed ? f.crashStatus : "alive until told to stop; " + f.exitText});

  uint64_t fivexx = f.mix.serverErrors() + f.burst.serverErrors();
  out.push_back({"no 5xx", fivexx == 0, std::to_string(fivexx) + " answers with a 5xx status"});

  uint64_t failed = f.mix.failures() + f.burst.failures();
  out.push_back({"every answer as expected", failed == 0,
                 std::to_string(failed) + " of " + std::to_string(f.mix.total() + f.burst.total()) +
                     " requests answered otherwise"});

  // Without the first condition a run that got no order accepted would pass with 0 of 0.
  bool ordersOk = f.accepted > 0 && f.matched == f.accepted && f.wrong == 0 && f.unsettled == 0;
  out.push_back({"orders answered 202 end PROCESSED with the exact accrual", ordersOk,
                 std::to_string(f.matched) + " of " + std::to_string(f.accepted) + " matched, " +
                     std::to_string(f.wrong) + " wrong, " + std::to_string(f.unsettled) +
                     " not final"});

  out.push_back({"idle connections held", f.idleOpened == f.idleWanted && f.idleClosedEarly == 0,
                 std::to_string(f.idleOpened) + " of " + std::to_string(f.idleWanted) +
                     " opened, " + std::to_string(f.idleClosedEarly) +
                     " closed by the service before the stop"});

  // The floor keeps a very fast idle figure from setting an unfair limit: with the default floor
  // and factor, an idle p99 of 200 us allows 5000 us, and one of 1500 us allows 7500 us.
  double base = std::max(f.idle.p99, f.idleFloorMicros);
  bool latencyOk =
      f.idle.samples > 0 && f.loaded.samples > 0 && f.loaded.p99 <= f.allowedFactor * base;
  out.push_back({"probe p99 under load within 5x idle", latencyOk,
                 format("loaded p99 %.0f us, limit %.0f us (5 x max(idle p99 %.0f us, floor "
                        "1000 us))",
                        f.loaded.p99, f.allowedFactor * base, f.idle.p99)});

  bool exitOk = exitedCleanly && WEXITSTATUS(f.exitStatus) == 0 &&
                f.drainSeconds <= f.drainLimitSeconds && f.loggedStop;
  out.push_back({"SIGTERM under load: exit 0 within the drain", exitOk,
                 f.exitText +
                     format(" after %.3f s (limit %.1f s)", f.drainSeconds, f.drainLimitSeconds) +
                     (f.loggedStop ? "" : "; no \"shutting down gracefully\" entry")});

  out.push_back(
      {"standard error clean", f.unexpectedStderr.empty(),
       std::to_string(f.unexpectedStderr.size()) + " unexpected lines in " + f.stderrPath});
  return out;
}

}  // namespace accrual::soak
