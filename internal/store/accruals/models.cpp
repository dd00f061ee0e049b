#include "internal/store/accruals/models.h"

namespace accrual::accruals {

errs::Error Mechanic::Valid() const {
  if (Match.empty()) return errs::Error::New("bad mechanic match");
  // Written as "not greater than 0" so that a NaN reward, which compares false
  // with everything, is refused here instead of slipping through every check.
  if (!(Reward > 0)) return errs::Error::New("bad mechanic reward");
  if (RewardType != "%" && RewardType != "pt") return errs::Error::New("bad mechanic reward type");
  if (RewardType == "%" && Reward > 100) return errs::Error::New("reward cannot exceed 100%");
  return {};
}

}  // namespace accrual::accruals
