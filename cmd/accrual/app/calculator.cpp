#include <chrono>
#include <cmath>
#include <iterator>
#include <vector>

#include "cmd/accrual/app/app.h"
#include "cmd/accrual/app/backoff.h"
#include "internal/pkg/luhn/luhn.h"

namespace accrual::app {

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

// The accrual of o from the rules in store, or the store's failure.
errs::Result<models::Accrual> accrualOf(accruals::Store& store, const context::Context& ctx,
                                        const models::Order& o) {
  float sum = 0;
  std::size_t looked = 0;
  for (const models::OrderGood& good : o.Goods) {
    if (calculating && ++looked % kGoodsPerBeat == 0) calculating->Beat();
    auto [rule, err] = store.MatchMechanic(ctx, good.Description);
    if (err) return {{}, err};
    if (!rule) continue;

    float reward = rule->Reward;
    if (rule->RewardType == "%") reward = reward * (good.Price / 100.0f);
    sum = sum + reward;
  }
  return {models::Accrual{o.Order, std::string(models::kStatusProcessed), roundUpToHundredths(sum)},
          {}};
}

// The final record of o: INVALID when its number fails the check, else
// PROCESSED with its accrual from store.
errs::Result<models::Accrual> finalOf(accruals::Store& store, const context::Context& ctx,
                                      const models::Order& o) {
  if (!luhn::Valid(o.Order)) {
    return {models::Accrual{o.Order, std::string(models::kStatusInvalid), 0}, {}};
  }
  return accrualOf(store, ctx, o);
}

}  // namespace

errs::Result<models::Accrual> Instance::calculateAccrual(const context::Context& ctx,
                                                         const models::Order& o) const {
  return accrualOf(*store_, ctx, o);
}

errs::Result<models::Accrual> Instance::finalAccrual(const context::Context& ctx,
                                                     const models::Order& o) const {
  return finalOf(*store_, ctx, o);
}

std::function<std::optional<models::Accrual>(const models::Order&)> ArrivalCalculation(
    std::shared_ptr<accruals::Store> store) {
  // The calculation runs on the request's I/O thread, where it costs every
  // other connection of that thread its time: an order whose goods take
  // longer than a moment to look up goes to the calculator's thread. A
  // look-up costs about as much as scanning a few bytes more.
  constexpr std::size_t kArrivalBytes = 64 << 10;
  return [store = std::move(store),
          ctx = context::Context()](const models::Order& o) -> std::optional<models::Accrual> {
    std::size_t bytes = 0;
    for (const models::OrderGood& g : o.Goods) bytes += g.Description.size() + 16;
    if (bytes > kArrivalBytes) return std::nullopt;
    auto [acc, err] = finalOf(*store, ctx, o);
    if (err) return std::nullopt;  // left to the calculator, which retries
    return std::move(acc);
  };
}

void Instance::NewCalculator(const context::Context& ctx) {
  // Cancelling ctx wakes the wait for the next orders; the order in hand is
  // finished first.
  ctx.OnCancel([r = registry_] { r->Wake(); });
  calculating = &calculatorPulse_;

  std::vector<orders::Claim> batch;
  Backoff backoff;
  while (registry_->TakeBatch(ctx, batch)) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (ctx.Cancelled()) {
        registry_->Release(
            {std::make_move_iterator(batch.begin() + i), std::make_move_iterator(batch.end())});
        break;  // the next TakeBatch sees the cancellation and lets the registry wind down
      }
      calculateOne(ctx, std::move(batch[i]), backoff);
    }
  }
}

void Instance::calculateOne(const context::Context& ctx, orders::Claim c, Backoff& backoff) {
  const std::string& number = c.order.Order;
  registry_->Begin(c);
  calculatorPulse_.Busy();
  errs::Result<models::Accrual> acc = finalAccrual(ctx, c.order);
  calculatorPulse_.Idle();
  if (!acc.err) acc.err = registry_->Finish(c, acc.value);
  if (!acc.err) registry_->Figures().Final(acc.value.Status, c.accepted);
  if (acc.err) {
    // Tried again later, with a growing pause, while the orders behind it go on.
    ++c.failures;
    auto wait = backoff.Failed(number, c.failures, acc.err);
    registry_->HandBack(std::move(c), wait);
  }
}

}  // namespace accrual::app
