#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/soak/tally.h"

namespace accrual::soak {

// Latency is a summary of round-trip times in microseconds.
struct Latency {
  std::size_t samples = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

Latency Summarise(std::vector<double> micros);

// Figures is everything a run measured, gathered by the main thread once the
// threads that measured it have ended.
struct Figures {
  // The plan.
  double plannedSeconds = 0;
  int64_t requestBudget = 0;
  double requestsPerSecond = 0;
  int workers = 0;
  std::size_t idleWanted = 0;

  // The mix.
  double mixSeconds = 0;
  Tally mix;    // the mix and the latency probe
  Tally burst;  // the load around the stop signal
  bool crashed = false;
  std::string crashStatus;

  // Orders answered 202 during the mix.
  uint64_t accepted = 0;
  uint64_t matched = 0;    // ended PROCESSED with exactly the expected accrual
  uint64_t wrong = 0;      // showed a wrong record
  uint64_t unsettled = 0;  // not final when the wait ended
  double settleSeconds = 0;
  uint64_t burstAccepted = 0;

  // The idle connections.
  std::size_t idleOpened = 0;
  std::size_t idleClosedEarly = 0;  // closed by the service before it was told to stop
  double idleOpenSeconds = 0;

  // The probe.
  Latency idle;
  Latency loaded;
  double idleFloorMicros = 1000;
  double allowedFactor = 5;

  // The stop.
  int exitStatus = -1;  // wait status; -1 when it did not exit in time
  std::string exitText;
  double drainSeconds = 0;
  double drainLimitSeconds = 11;
  bool loggedStop = false;
  std::vector<std::string> unexpectedStderr;
  std::string stderrPath;
};

}  // namespace accrual::soak
