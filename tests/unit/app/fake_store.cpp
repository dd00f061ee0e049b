/*
 * Implements the rule store the app tests run on, guarded by one mutex, and a generator of order
 * numbers that pass the Luhn check.
 */
#include "tests/unit/app/fake_store.h"

#include <string>

#include "internal/pkg/luhn/luhn.h"

namespace accrual::apptest {

void FakeStore::Add(std::string match, float reward, std::string type) {
  auto m = std::make_shared<accruals::Mechanic>();
  m->Match = std::move(match);
  m->Reward = reward;
  m->RewardType = std::move(type);
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(m));
}

errs::Result<std::shared_ptr<const accruals::Mechanic>> FakeStore::MatchMechanic(
    const context::Context&, std::string_view description) {
  // Counted before the hook, so look-ups that it fails are included.
  ++matches;
  // Runs before the lock is taken, so a blocked hook does not hold up Add or RegisterMechanic.
  if (beforeMatch) {
    if (errs::Error err = beforeMatch(description)) return {nullptr, err};
  }
  std::lock_guard lock(mu_);
  for (const auto& rule : rules_) {
    if (description.find(rule->Match) != std::string_view::npos) return {rule, {}};
  }
  // No matching rule is not an error: the rule is simply null.
  return {nullptr, {}};
}

errs::Error FakeStore::RegisterMechanic(const context::Context&,
                                        std::shared_ptr<const accruals::Mechanic> m) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(m));
  return {};
}

std::string validNumber(int k) {
  // Exactly one final digit satisfies the check for each k: 1 gives "18", 2 gives "26".
  for (int last = 0; last < 10; ++last) {
    std::string s = std::to_string(k) + std::to_string(last);
    if (luhn::Valid(s)) return s;
  }
  return {};
}

}  // namespace accrual::apptest
