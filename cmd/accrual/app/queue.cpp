/*
 * Passes orders from coroutine senders to one blocking consumer through a bounded deque, with
 * senders that find it full parked in a second deque. Parked orders enter only as Pop frees a
 * slot, so arrival order holds. Handlers complete after mu_ is released.
 */
#include "cmd/accrual/app/queue.h"

#include <boost/asio/post.hpp>

namespace app {

void OrderQueue::complete(Waiter w) {
  boost::asio::any_io_executor ex = std::move(w.work);
  boost::asio::post(ex, std::move(w.done));
}

void OrderQueue::push(models::Order o, Waiter w) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) {
      w.order = std::move(o);
      waiters_.push_back(std::move(w));
      return;
    }
    items_.push_back(std::move(o));
  }
  nonEmpty_.notify_one();
  complete(std::move(w));
}

std::optional<models::Order> OrderQueue::TryPush(models::Order o) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return o;
    items_.push_back(std::move(o));
  }
  nonEmpty_.notify_one();
  return std::nullopt;
}

std::optional<models::Order> OrderQueue::Pop(
    const context::Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::optional<Waiter> admitted;
  std::optional<models::Order> o;
  {
    std::unique_lock lock(mu_);
    auto ready = [&] { return ctx.Cancelled() || !items_.empty(); };
    if (deadline) {
      nonEmpty_.wait_until(lock, *deadline, ready);
    } else {
      nonEmpty_.wait(lock, ready);
    }
    if (ctx.Cancelled() || items_.empty()) return std::nullopt;
    o = std::move(items_.front());
    items_.pop_front();
    // The freed slot goes to the longest-parked sender under the same lock, before a newer push
    // can take it. With capacity 2, items A, B and C parked, Pop returns A and leaves B, C.
    if (!waiters_.empty()) {
      admitted = std::move(waiters_.front());
      waiters_.pop_front();
      items_.push_back(std::move(admitted->order));
    }
  }
  if (admitted) complete(std::move(*admitted));
  return o;
}

void OrderQueue::Wake() {
  // Cancel the context before calling this; taking mu_ keeps the notification from falling between
  // Pop's check and its sleep.
  std::lock_guard lock(mu_);
  nonEmpty_.notify_all();
}

}  // namespace app
