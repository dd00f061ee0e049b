#include "tools/soak/figures.h"

#include <algorithm>
#include <cmath>

namespace accrual::soak {

Latency Summarise(std::vector<double> micros) {
  Latency l;
  l.samples = micros.size();
  if (micros.empty()) return l;
  std::sort(micros.begin(), micros.end());
  // The nearest-rank percentile: the smallest sample with at least q of all at or below it.
  auto at = [&micros](double q) {
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(micros.size())));
    return micros[std::clamp<std::size_t>(rank, 1, micros.size()) - 1];
  };
  l.p50 = at(0.50);
  l.p99 = at(0.99);
  l.max = micros.back();
  return l;
}

}  // namespace accrual::soak
