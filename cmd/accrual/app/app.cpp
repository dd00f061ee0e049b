#include "cmd/accrual/app/app.h"

namespace app {

// Not yet built: every endpoint answers 501 until the orders and rules arrive.
Instance::Instance(std::shared_ptr<accruals::Store> s)
    : store(std::move(s)),
      calcContext(std::make_unique<boost::asio::io_context>()),
      calcChan(*calcContext, kCalcQueueSize) {}

boost::asio::awaitable<void> Instance::ControllerCreateGoods(httpserver::ResponseWriter& w,
                                                             httpserver::Request&) {
  w.WriteHeader(501);
  co_return;
}
boost::asio::awaitable<void> Instance::ControllerReceiveOrder(httpserver::ResponseWriter& w,
                                                              httpserver::Request&) {
  w.WriteHeader(501);
  co_return;
}
boost::asio::awaitable<void> Instance::ControllerOrderInfo(httpserver::ResponseWriter& w,
                                                           httpserver::Request&) {
  w.WriteHeader(501);
  co_return;
}
void Instance::NewCalculator(const context::Context&) {}

std::unique_ptr<Instance> NewInstance(std::shared_ptr<accruals::Store> store) {
  return std::make_unique<Instance>(std::move(store));
}

}  // namespace app
