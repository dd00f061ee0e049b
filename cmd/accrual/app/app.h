#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "cmd/accrual/app/backoff.h"
#include "cmd/accrual/models/models.h"
#include "internal/httpserver/handler.h"
#include "internal/pkg/context/context.h"
#include "internal/pkg/errs/errs.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/store/accruals/store.h"
#include "internal/store/orders/registry.h"

namespace accrual::app {

// Instance owns the rule store and the registry of accruals with its work
// queue, and serves the HTTP endpoints and the calculator on them.
class Instance {
 public:
  Instance(std::shared_ptr<accruals::Store> store, std::shared_ptr<orders::Registry> registry);
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // POST /api/goods: registers a reward rule.
  boost::asio::awaitable<void> ControllerCreateGoods(httpserver::ResponseWriter& w,
                                                     httpserver::Request& r);
  // POST /api/orders: registers an order and queues it for the calculator.
  boost::asio::awaitable<void> ControllerReceiveOrder(httpserver::ResponseWriter& w,
                                                      httpserver::Request& r);
  // GET /api/orders/{number}: the order's accrual.
  boost::asio::awaitable<void> ControllerOrderInfo(httpserver::ResponseWriter& w,
                                                   httpserver::Request& r);

  // Runs the calculator on the calling thread until ctx is cancelled.
  void NewCalculator(const context::Context& ctx);

  // The calculator's sign of life: busy while it calculates, with progress
  // at least every few dozen goods; idle while it waits for orders or for
  // the registry.
  const metrics::Pulse& CalculatorPulse() const { return calculatorPulse_; }

  // Records o as "REGISTERED" and queues it, waiting while the queue is full.
  // Fails with an error wrapping orders::ErrConflict when the number is known.
  boost::asio::awaitable<errs::Error> newAccrual(models::Order o);
  // The same for a request: gives up waiting once ctx, the request's, is
  // cancelled.
  boost::asio::awaitable<errs::Error> newAccrual(const context::Context& ctx, models::Order o);

  // The accrual of one order, or the store's failure.
  errs::Result<models::Accrual> calculateAccrual(const context::Context& ctx,
                                                 const models::Order& o) const;

  // The final record of o: INVALID when its number fails the check, else
  // PROCESSED with its accrual; or the store's failure.
  errs::Result<models::Accrual> finalAccrual(const context::Context& ctx,
                                             const models::Order& o) const;

 private:
  // Takes c from start to its final record, or hands it back on failure.
  void calculateOne(const context::Context& ctx, orders::Claim c, Backoff& backoff);

  std::shared_ptr<accruals::Store> store_;
  std::shared_ptr<orders::Registry> registry_;
  metrics::Pulse calculatorPulse_;
};

// How the database registry calculates an order as it arrives: its final
// record from the rules in store, or none when a look-up failed or its goods
// are too many to look up on the request's thread.
std::function<std::optional<models::Accrual>(const models::Order&)> ArrivalCalculation(
    std::shared_ptr<accruals::Store> store);

// A new Instance holding store, with an empty registry and queue in memory.
std::unique_ptr<Instance> NewInstance(std::shared_ptr<accruals::Store> store);

// A new Instance holding store and registry.
std::unique_ptr<Instance> NewInstance(std::shared_ptr<accruals::Store> store,
                                      std::shared_ptr<orders::Registry> registry);

}  // namespace accrual::app
