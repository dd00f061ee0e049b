/*
 * Builds an Instance around a shared rule store and registry, and forwards new orders to the
 * registry, whose awaitable carries the result back.
 */
#include "cmd/accrual/app/app.h"

#include "internal/store/orders/inmemory/registry.h"

namespace accrual::app {

Instance::Instance(std::shared_ptr<accruals::Store> s, std::shared_ptr<orders::Registry> r)
    : store_(std::move(s)), registry_(std::move(r)) {}

std::unique_ptr<Instance> NewInstance(std::shared_ptr<accruals::Store> store) {
  // This registry keeps its orders in memory, so they end with it.
  return NewInstance(std::move(store), std::make_shared<orders::inmemory::Registry>());
}

std::unique_ptr<Instance> NewInstance(std::shared_ptr<accruals::Store> store,
                                      std::shared_ptr<orders::Registry> registry) {
  return std::make_unique<Instance>(std::move(store), std::move(registry));
}

boost::asio::awaitable<errs::Error> Instance::newAccrual(models::Order o) {
  // Not a coroutine itself: the registry's awaitable goes straight to the caller, with no frame
  // added here.
  return registry_->Register(std::move(o));
}

boost::asio::awaitable<errs::Error> Instance::newAccrual(const context::Context& ctx,
                                                         models::Order o) {
  return registry_->RegisterFor(ctx, std::move(o));
}

}  // namespace accrual::app
