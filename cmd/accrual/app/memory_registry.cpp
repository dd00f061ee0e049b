#include "cmd/accrual/app/memory_registry.h"

#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "cmd/accrual/app/errors.h"

namespace app {

namespace asio = boost::asio;

MemoryRegistry::MemoryRegistry(std::size_t queueCapacity) : queue_(queueCapacity) {}

asio::awaitable<errs::Error> MemoryRegistry::Register(models::Order o) {
  {
    std::unique_lock lock(mu_);
    auto [it, inserted] = accruals_.try_emplace(o.Order);
    if (!inserted) co_return errs::Error::Wrap("order already registered: ", ErrConflict);
    it->second = models::Accrual{o.Order, std::string(models::kStatusRegistered), 0};
  }

  // The order is recorded as waiting, so it must reach the queue whatever
  // happens to the request meanwhile: the wait for room is never cancelled.
  co_await queue_.AsyncPush(o, asio::use_awaitable);
  co_return errs::Error{};
}

asio::awaitable<errs::Result<std::optional<models::Accrual>>> MemoryRegistry::Lookup(
    std::string_view number) {
  co_return errs::Result<std::optional<models::Accrual>>{Find(number), {}};
}

std::optional<models::Accrual> MemoryRegistry::Find(std::string_view number) const {
  std::shared_lock lock(mu_);
  auto it = accruals_.find(std::string(number));
  if (it == accruals_.end()) return std::nullopt;
  return it->second;
}

void MemoryRegistry::update(const std::string& number, models::Accrual acc) {
  std::unique_lock lock(mu_);
  accruals_.insert_or_assign(number, std::move(acc));
}

bool MemoryRegistry::TakeBatch(const context::Context& ctx, std::vector<Claim>& batch) {
  batch.clear();
  if (ctx.Cancelled()) return false;
  if (!heldAside_.empty()) {
    batch.push_back(std::move(heldAside_.front()));
    heldAside_.pop_front();
    return true;
  }
  std::optional<models::Order> o = queue_.Pop(ctx);
  if (!o) return false;
  batch.push_back(Claim{std::move(*o), 0});
  return true;
}

void MemoryRegistry::Begin(const Claim& c) {
  update(c.order.Order, {c.order.Order, std::string(models::kStatusProcessing), 0});
}

errs::Error MemoryRegistry::Finish(const Claim& c, const models::Accrual& acc) {
  update(c.order.Order, acc);
  return {};
}

void MemoryRegistry::HandBack(Claim c, std::chrono::steady_clock::duration) {
  // The calculator is the queue's only consumer, so it cannot wait for room
  // there: a full queue leaves the order aside instead.
  if (auto refused = queue_.TryPush(std::move(c.order))) {
    heldAside_.push_back(Claim{std::move(*refused), c.failures});
  }
}

void MemoryRegistry::Release(std::vector<Claim> untouched) {
  for (auto it = untouched.rbegin(); it != untouched.rend(); ++it) {
    heldAside_.push_front(std::move(*it));
  }
}

void MemoryRegistry::Wake() { queue_.Wake(); }

}  // namespace app
