#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cmd/accrual/app/queue.h"
#include "cmd/accrual/models/models.h"
#include "internal/httpserver/handler.h"
#include "internal/pkg/context/context.h"
#include "internal/pkg/errs/errs.h"
#include "internal/store/accruals/store.h"

namespace app {

// Room in the work queue between the order handler and the calculator.
inline constexpr std::size_t kCalcQueueSize = 1024;

// Instance owns the rule store, the registry of accruals and the work queue,
// and serves the HTTP endpoints and the calculator on them.
class Instance {
 public:
  explicit Instance(std::shared_ptr<accruals::Store> store);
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

  // Records o as "REGISTERED" and queues it, waiting while the queue is full.
  // Fails with an error wrapping ErrConflict when the number is known.
  boost::asio::awaitable<errs::Error> newAccrual(models::Order o);
  // Stores acc under order, replacing any earlier record.
  void updateAccrual(const std::string& order, models::Accrual acc);
  // A copy of the record under order, if any.
  std::optional<models::Accrual> lookupAccrual(std::string_view order) const;

  // The accrual of one order, or the store's failure.
  errs::Result<models::Accrual> calculateAccrual(const context::Context& ctx,
                                                 const models::Order& o) const;

 private:
  std::shared_ptr<accruals::Store> store;
  mutable std::shared_mutex accrualsMu;
  std::unordered_map<std::string, models::Accrual> accruals;  // guarded by accrualsMu
  OrderQueue calcChan;
};

// A new Instance holding store, with an empty registry and queue.
std::unique_ptr<Instance> NewInstance(std::shared_ptr<accruals::Store> store);

}  // namespace app
