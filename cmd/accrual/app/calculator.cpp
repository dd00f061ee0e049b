#include <chrono>
#include <cmath>
#include <iterator>
#include <vector>

#include "cmd/accrual/app/app.h"
#include "cmd/accrual/app/backoff.h"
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

// The calculator's pulse, on its own thread only: calculations on arrival
// run the same code on I/O threads, which the heartbeat watches otherwise.
thread_local metrics::Pulse* calculating = nullptr;

// Goods between two beats of the pulse: a look-up takes microseconds at
// most, so even the largest order shows progress many times a second.
constexpr std::size_t kGoodsPerBeat = 64;

}  // namespace

errs::Result<models::Accrual> Instance::calculateAccrual(const context::Context& ctx,
                                                         const models::Order& o) const {
  float sum = 0;
  std::size_t looked = 0;
  for (const models::OrderGood& good : o.Goods) {
    if (calculating && ++looked % kGoodsPerBeat == 0) calculating->Beat();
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

errs::Result<models::Accrual> Instance::finalAccrual(const context::Context& ctx,
                                                     const models::Order& o) const {
  if (!luhn::Valid(o.Order)) {
    return {models::Accrual{o.Order, std::string(models::kStatusInvalid), 0}, {}};
  }
  return calculateAccrual(ctx, o);
}

void Instance::NewCalculator(const context::Context& ctx) {
  // Cancelling ctx wakes the wait for the next orders; the order in hand is
  // finished first.
  ctx.OnCancel([r = registry] { r->Wake(); });
  calculating = &calculatorPulse;

  std::vector<Claim> batch;
  Backoff backoff;
  while (registry->TakeBatch(ctx, batch)) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (ctx.Cancelled()) {
        registry->Release(
            {std::make_move_iterator(batch.begin() + i), std::make_move_iterator(batch.end())});
        break;  // the next TakeBatch sees the cancellation and lets the registry wind down
      }
      calculateOne(ctx, std::move(batch[i]), backoff);
    }
  }
}

void Instance::calculateOne(const context::Context& ctx, Claim c, Backoff& backoff) {
  const std::string& number = c.order.Order;
  registry->Begin(c);
  calculatorPulse.Busy();
  errs::Result<models::Accrual> acc = finalAccrual(ctx, c.order);
  calculatorPulse.Idle();
  if (!acc.err) acc.err = registry->Finish(c, acc.value);
  if (!acc.err) registry->Figures().Final(acc.value.Status, c.accepted);
  if (acc.err) {
    // Tried again later, with a growing pause, while the orders behind it go on.
    ++c.failures;
    auto wait = backoff.Failed(number, c.failures, acc.err);
    registry->HandBack(std::move(c), wait);
  }
}

}  // namespace app
