#pragma once

#include <string>
#include <vector>

#include "tools/soak/figures.h"

namespace accrual::soak {

// Check is one pass/fail line of the verdict.
struct Check {
  std::string name;
  bool ok = false;
  std::string detail;
};

// The verdict of a run: one line per promise the service makes.
std::vector<Check> Evaluate(const Figures& f);

}  // namespace accrual::soak
