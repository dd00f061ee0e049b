#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/store/accruals/store.h"

namespace accrual::apptest {

// A rule store that scans its rules in registration order and lets a test step
// in before every look-up (to block it, or to make it fail).
class FakeStore : public accruals::Store {
 public:
  void Add(std::string match, float reward, std::string type);

  // Runs before each look-up, with the description looked up; a failure it
  // returns is the look-up's.
  std::function<errs::Error(std::string_view description)> beforeMatch;
  std::atomic<int> matches{0};

  errs::Result<std::shared_ptr<const accruals::Mechanic>> MatchMechanic(
      const context::Context& ctx, std::string_view description) override;
  errs::Error RegisterMechanic(const context::Context& ctx,
                               std::shared_ptr<const accruals::Mechanic> m) override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const accruals::Mechanic>> rules_;
};

// The k-th order number that passes the check (k >= 1).
std::string validNumber(int k);

}  // namespace accrual::apptest
