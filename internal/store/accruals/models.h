#pragma once

#include <string>

#include "internal/pkg/errs/errs.h"

namespace accrual::accruals {

// Mechanic is a reward rule: a good whose description contains Match earns
// Reward percent of its price ("%") or Reward points ("pt").
struct Mechanic {
  std::string Match;
  float Reward = 0;
  std::string RewardType;

  // The first failing check, in a fixed order; success when the rule is usable.
  errs::Error Valid() const;
};

}  // namespace accrual::accruals
