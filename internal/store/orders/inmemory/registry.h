#pragma once

#include <chrono>
#include <cstddef>
#include <map>

#include "internal/store/orders/inmemory/order_table.h"
#include "internal/store/orders/inmemory/queue.h"
#include "internal/store/orders/registry.h"

namespace accrual::orders::inmemory {

// Room in the work queue between the order handler and the calculator.
inline constexpr std::size_t kCalcQueueSize = 1024;

// Memory the orders waiting for the calculator may hold, by default.
inline constexpr std::size_t kCalcQueueBytes = std::size_t{256} << 20;

// Registry keeps the records in this process's memory and hands orders
// to the calculator through a bounded first-in first-out queue. Nothing it
// does can fail.
class Registry : public orders::Registry {
 public:
  explicit Registry(std::size_t queueCapacity = kCalcQueueSize,
                    std::size_t queueBytes = kCalcQueueBytes);

  boost::asio::awaitable<errs::Error> Register(models::Order o) override;
  boost::asio::awaitable<errs::Result<std::optional<models::Accrual>>> Lookup(
      std::string_view number) override;

  bool TakeBatch(const context::Context& ctx, std::vector<Claim>& batch) override;
  void Begin(const Claim& c) override;
  errs::Error Finish(const Claim& c, const models::Accrual& acc) override;
  void HandBack(Claim c, std::chrono::steady_clock::duration after) override;
  void Release(std::vector<Claim> untouched) override;
  void Wake() override;
  std::size_t Waiting() override { return queue_.Queued(); }

  // The record under number, if any, read at once.
  std::optional<models::Accrual> Find(std::string_view number) const;

 private:
  OrderTable records_;
  OrderQueue queue_;
  std::vector<models::Order> orders_;  // the last batch from the queue; the calculator's
  std::vector<OrderQueue::Clock::time_point> queuedAt_;  // beside orders_
  // Orders handed back, by the time they may be taken again; those due come
  // before the queue. Only the calculator's thread touches them.
  std::multimap<std::chrono::steady_clock::time_point, Claim> retries_;
};

}  // namespace accrual::orders::inmemory
