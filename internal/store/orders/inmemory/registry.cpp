#include "internal/store/orders/inmemory/registry.h"

#include <boost/asio/use_awaitable.hpp>

#include "internal/store/orders/errors.h"

namespace accrual::orders::inmemory {

namespace asio = boost::asio;

Registry::Registry(std::size_t queueCapacity, std::size_t queueBytes)
    : queue_(queueCapacity, queueBytes) {}

asio::awaitable<errs::Error> Registry::Register(models::Order o) {
  if (!records_.Insert(o.Order)) {
    co_return errs::Error::Wrap("order already registered: ", ErrConflict);
  }

  // The order is recorded as waiting, so it must reach the queue whatever
  // happens to the request meanwhile: the wait for room is never cancelled.
  // With room, it goes in at once, without parking the request.
  if (!queue_.TryPush(o)) co_await queue_.AsyncPush(o, asio::use_awaitable);
  co_return errs::Error{};
}

asio::awaitable<errs::Result<std::optional<models::Accrual>>> Registry::Lookup(
    std::string_view number) {
  co_return errs::Result<std::optional<models::Accrual>>{Find(number), {}};
}

std::optional<models::Accrual> Registry::Find(std::string_view number) const {
  return records_.Find(number);
}

namespace {

// The status of a final record: INVALID or PROCESSED.
Status finalStatus(const models::Accrual& acc) {
  return acc.Status == models::kStatusInvalid ? Status::Invalid : Status::Processed;
}

}  // namespace

bool Registry::TakeBatch(const context::Context& ctx, std::vector<Claim>& batch) {
  using Clock = std::chrono::steady_clock;
  batch.clear();
  while (!ctx.Cancelled()) {
    // Orders handed back and due come first: they are the oldest.
    const Clock::time_point now = Clock::now();
    while (!retries_.empty() && retries_.begin()->first <= now && batch.size() < kBatchSize) {
      batch.push_back(std::move(retries_.begin()->second));
      retries_.erase(retries_.begin());
    }
    if (!batch.empty()) return true;

    // Wait for the queue, but no longer than until the next retry is due.
    std::optional<Clock::time_point> due;
    if (!retries_.empty()) due = retries_.begin()->first;
    orders_.clear();
    queuedAt_.clear();
    if (queue_.PopBatch(ctx, kBatchSize, orders_, due, &queuedAt_)) {
      // An order is answered as it is queued.
      for (std::size_t i = 0; i < orders_.size(); ++i) {
        batch.push_back(Claim{std::move(orders_[i]), 0, 0, queuedAt_[i]});
      }
      return true;
    }
  }
  return false;
}

void Registry::Begin(const Claim& c) {
  records_.Set(c.order.Order, Status::Processing, 0);
  // An order from the queue held its place there until now.
  if (c.failures == 0) queue_.Started(c.order);
}

errs::Error Registry::Finish(const Claim& c, const models::Accrual& acc) {
  records_.Set(c.order.Order, finalStatus(acc), acc.Accrual);
  return {};
}

void Registry::HandBack(Claim c, std::chrono::steady_clock::duration after) {
  // Kept aside rather than queued: the calculator is the queue's only consumer
  // and cannot wait there for room, and orders behind it go on meanwhile.
  retries_.emplace(std::chrono::steady_clock::now() + after, std::move(c));
}

void Registry::Release(std::vector<Claim> untouched) {
  // A batch comes either from the queue, whose orders never failed and still
  // hold their places there, or from the orders handed back.
  std::vector<models::Order> queued;
  for (Claim& c : untouched) {
    if (c.failures == 0) {
      queued.push_back(std::move(c.order));
    } else {
      retries_.emplace(std::chrono::steady_clock::time_point::min(), std::move(c));
    }
  }
  queue_.Unpop(std::move(queued));
}

void Registry::Wake() { queue_.Wake(); }

}  // namespace accrual::orders::inmemory
