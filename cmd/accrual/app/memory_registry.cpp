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
  using Clock = std::chrono::steady_clock;
  batch.clear();
  while (!ctx.Cancelled()) {
    if (!retries_.empty() && retries_.begin()->first <= Clock::now()) {
      batch.push_back(std::move(retries_.begin()->second));
      retries_.erase(retries_.begin());
      return true;
    }
    // Wait for the queue, but no longer than until the next retry is due.
    std::optional<Clock::time_point> due;
    if (!retries_.empty()) due = retries_.begin()->first;
    if (std::optional<models::Order> o = queue_.Pop(ctx, due)) {
      batch.push_back(Claim{std::move(*o), 0});
      return true;
    }
  }
  return false;
}

void MemoryRegistry::Begin(const Claim& c) {
  update(c.order.Order, {c.order.Order, std::string(models::kStatusProcessing), 0});
}

errs::Error MemoryRegistry::Finish(const Claim& c, const models::Accrual& acc) {
  update(c.order.Order, acc);
  return {};
}

void MemoryRegistry::HandBack(Claim c, std::chrono::steady_clock::duration after) {
  // Kept aside rather than queued: the calculator is the queue's only consumer
  // and cannot wait there for room, and orders behind it go on meanwhile.
  retries_.emplace(std::chrono::steady_clock::now() + after, std::move(c));
}

void MemoryRegistry::Release(std::vector<Claim> untouched) {
  // Due at once and ahead of later hand-backs, in their order.
  auto first = std::chrono::steady_clock::time_point::min();
  for (Claim& c : untouched) retries_.emplace(first, std::move(c));
}

void MemoryRegistry::Wake() { queue_.Wake(); }

}  // namespace app
