#include "cmd/accrual/app/app.h"

#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "cmd/accrual/app/errors.h"

namespace app {

namespace asio = boost::asio;

Instance::Instance(std::shared_ptr<accruals::Store> s)
    : store(std::move(s)), calcChan(kCalcQueueSize) {}

std::unique_ptr<Instance> NewInstance(std::shared_ptr<accruals::Store> store) {
  return std::make_unique<Instance>(std::move(store));
}

asio::awaitable<errs::Error> Instance::newAccrual(models::Order o) {
  {
    std::unique_lock lock(accrualsMu);
    auto [it, inserted] = accruals.try_emplace(o.Order);
    if (!inserted) co_return errs::Error::Wrap("order already registered: ", ErrConflict);
    it->second = models::Accrual{o.Order, std::string(models::kStatusRegistered), 0};
  }

  // The order is recorded as waiting, so it must reach the queue whatever
  // happens to the request meanwhile: the wait for room is never cancelled.
  co_await calcChan.AsyncPush(o, asio::use_awaitable);
  co_return errs::Error{};
}

void Instance::updateAccrual(const std::string& order, models::Accrual acc) {
  std::unique_lock lock(accrualsMu);
  accruals.insert_or_assign(order, std::move(acc));
}

std::optional<models::Accrual> Instance::lookupAccrual(std::string_view order) const {
  std::shared_lock lock(accrualsMu);
  auto it = accruals.find(std::string(order));
  if (it == accruals.end()) return std::nullopt;
  return it->second;
}

}  // namespace app
