#include <cmath>
#include <deque>

#include "cmd/accrual/app/app.h"
#include "internal/pkg/luhn/luhn.h"

namespace app {

namespace {

// Rounds up to whole hundredths: the product by 100 in 32 bits, the ceiling and
// the division in 64 bits, so results match the amounts clients were promised.
float roundUpToHundredths(float sum) {
  float hundredths = sum * 100.0f;
  double up = std::ceil(static_cast<double>(hundredths));
  return static_cast<float>(up / 100.0);
}

}  // namespace

errs::Result<models::Accrual> Instance::calculateAccrual(const context::Context& ctx,
                                                         const models::Order& o) const {
  float sum = 0;
  for (const models::OrderGood& good : o.Goods) {
    auto [rule, err] = store->MatchMechanic(ctx, good.Description);
    if (err) return {{}, err};
    if (!rule) continue;

    float reward = rule->Reward;
    if (rule->RewardType == "%") reward = reward * (good.Price / 100.0f);
    sum = sum + reward;
  }
  return {models::Accrual{o.Order, std::string(models::kStatusProcessed), roundUpToHundredths(sum)},
          {}};
}

void Instance::NewCalculator(const context::Context& ctx) {
  // Cancelling ctx wakes the wait for the next order; an order already taken
  // is finished first.
  ctx.OnCancel([this] { calcChan.Wake(); });

  // Orders that could not go back on a full queue; they come before it.
  std::deque<models::Order> heldAside;
  while (!ctx.Cancelled()) {
    models::Order o;
    if (!heldAside.empty()) {
      o = std::move(heldAside.front());
      heldAside.pop_front();
    } else if (std::optional<models::Order> next = calcChan.Pop(ctx)) {
      o = std::move(*next);
    } else {
      return;
    }

    const std::string number = o.Order;
    updateAccrual(number, {number, std::string(models::kStatusProcessing), 0});
    if (!luhn::Valid(number)) {
      updateAccrual(number, {number, std::string(models::kStatusInvalid), 0});
      continue;
    }
    errs::Result<models::Accrual> acc = calculateAccrual(ctx, o);
    if (acc.err) {
      // The calculator is the queue's only consumer, so it cannot wait for
      // room there: a full queue leaves the order with us instead.
      if (auto refused = calcChan.TryPush(std::move(o))) heldAside.push_back(std::move(*refused));
      continue;
    }
    updateAccrual(number, std::move(acc.value));
  }
}

}  // namespace app
