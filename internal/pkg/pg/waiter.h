#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "internal/pkg/pg/errors.h"

namespace accrual::pg {

// Waiter is one coroutine's wait for work that another thread does on its
// behalf (a statement on a pool thread, a commit), bounded by a deadline and
// ended early by Cancel (its client went away). A wait that ends without the
// work leaves the waiter abandoned: whoever does the work may drop it if it
// has not started, and nobody reads its result. Made with std::make_shared;
// the coroutine waits on the executor it was made with.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  using Clock = std::chrono::steady_clock;

  Waiter(const boost::asio::any_io_executor& ex, Clock::time_point deadline)
      : timer_(ex, deadline), deadline_(deadline) {}

  // From any thread, once the work is through: wakes the coroutine on its
  // executor. Whatever the coroutine reads must be written before.
  void Settle() {
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->SettleHere(); });
  }
  // Settles w and hands the caller's reference to the executor with it, so
  // that the waiter, and its timer, go on that executor's thread, never on
  // the caller's after that executor's context is gone.
  static void Settle(std::shared_ptr<Waiter> w) {
    boost::asio::any_io_executor ex = w->executor();
    boost::asio::post(ex, [w = std::move(w)] { w->SettleHere(); });
  }
  // Lets go of the caller's reference to w on w's executor, for the same
  // reason, without settling it.
  static void Release(std::shared_ptr<Waiter> w) {
    boost::asio::any_io_executor ex = w->executor();
    boost::asio::post(ex, [w = std::move(w)] {});
  }
  // Settle, on the waiter's executor, without a round through it.
  void SettleHere() {
    settled_ = true;
    timer_.cancel();
  }

  // From any thread: the coroutine stops waiting, as at the deadline.
  void Cancel() {
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->cancelled_ = true;
      self->timer_.cancel();
    });
  }

  // Waits until the work is settled (true), or until the deadline or Cancel
  // (false: the waiter is abandoned from then on).
  boost::asio::awaitable<bool> Wait() {
    while (!settled_ && !cancelled_ && Clock::now() < deadline_) {
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (!settled_) abandoned_.store(true, std::memory_order_release);
    co_return settled_;
  }

  // True once Wait gave up; safe from any thread.
  bool Abandoned() const { return abandoned_.load(std::memory_order_acquire); }
  // True when Wait gave up on being cancelled rather than at the deadline.
  bool Cancelled() const { return cancelled_; }

  boost::asio::any_io_executor executor() { return timer_.get_executor(); }

 private:
  boost::asio::steady_timer timer_;
  const Clock::time_point deadline_;
  bool settled_ = false;    // on the executor
  bool cancelled_ = false;  // on the executor
  std::atomic<bool> abandoned_{false};
};

}  // namespace accrual::pg
