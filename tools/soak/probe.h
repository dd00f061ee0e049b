#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "tools/soak/connection.h"
#include "tools/soak/tally.h"

namespace accrual::soak {

// Probe is the client whose latency is watched: one GET of a known order at a
// time on its own keep-alive connection, a short pause between two.
class Probe {
 public:
  // number is an order already PROCESSED; body the exact answer it gets.
  Probe(uint16_t port, std::string number, std::string body);

  // Takes samples until count are taken (0: no limit) or stop is set; the
  // round-trip times in microseconds, one per answered GET.
  std::vector<double> Run(const std::atomic<bool>& stop, std::size_t count, Millis pause);
  const Tally& tally() const { return tally_; }

 private:
  uint16_t port_;
  std::string request_;
  std::string body_;
  Connection conn_;
  Tally tally_;
};

}  // namespace accrual::soak
