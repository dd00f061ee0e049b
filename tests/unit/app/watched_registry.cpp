/*
 * Forwards each call to inner_ and wakes waiting tests through stepped(). WaitUntil, and the two
 * waits built on it, recheck their condition on each such signal. Lookup and Wake signal nothing,
 * so a waiter does not recheck because of them.
 */
#include "tests/unit/app/watched_registry.h"

#include <chrono>

namespace accrual::apptest {

namespace asio = boost::asio;

// Takes mu_ even without a record: a waiter holds it from a failed check until it sleeps, so the
// signal for a change made just before cannot slip in between and be lost.
void WatchedRegistry::stepped(const std::function<void()>& record) {
  std::lock_guard lock(mu_);
  if (record) record();
  stepped_.notify_all();
}

asio::awaitable<errs::Error> WatchedRegistry::Register(models::Order o) {
  errs::Error err = co_await inner_.Register(std::move(o));
  stepped();
  co_return err;
}

asio::awaitable<errs::Result<std::optional<models::Accrual>>> WatchedRegistry::Lookup(
    std::string_view number) {
  return inner_.Lookup(number);
}

bool WatchedRegistry::TakeBatch(const context::Context& ctx, std::vector<orders::Claim>& batch) {
  // Counted before the call, so a waiter sees the request even while inner_ is still busy with it.
  stepped([this] { ++batchesAsked_; });
  return inner_.TakeBatch(ctx, batch);
}

void WatchedRegistry::Begin(const orders::Claim& c) {
  inner_.Begin(c);
  stepped();
}

errs::Error WatchedRegistry::Finish(const orders::Claim& c, const models::Accrual& acc) {
  errs::Error err = inner_.Finish(c, acc);
  stepped();
  return err;
}

void WatchedRegistry::HandBack(orders::Claim c, std::chrono::steady_clock::duration after) {
  inner_.HandBack(std::move(c), after);
  stepped();
}

void WatchedRegistry::Release(std::vector<orders::Claim> untouched) {
  inner_.Release(std::move(untouched));
  stepped();
}

void WatchedRegistry::Wake() { inner_.Wake(); }

std::string WatchedRegistry::StatusOf(std::string_view number) const {
  std::optional<models::Accrual> acc = inner_.Find(number);
  return acc ? acc->Status : "absent";
}

// done runs with mu_ held, so it must not call a method that steps: that would lock mu_ a second
// time on the same thread.
bool WatchedRegistry::WaitUntil(const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  return stepped_.wait_for(lock, std::chrono::minutes(1), done);
}

bool WatchedRegistry::WaitForStatus(std::string_view number, std::string_view status) {
  return WaitUntil([&] { return StatusOf(number) == status; });
}

bool WatchedRegistry::WaitForBatchesAsked(int n) {
  return WaitUntil([&] { return batchesAsked_ >= n; });
}

}  // namespace accrual::apptest
