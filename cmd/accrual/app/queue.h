#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "cmd/accrual/models/models.h"
#include "internal/pkg/context/context.h"

namespace app {

// OrderQueue is the bounded first-in first-out hand-over from the request
// handlers to the calculator. A handler that finds it full is parked, without
// holding its thread, until the calculator makes room; the calculator, on a
// thread of its own, blocks while it is empty.
//
// Written here rather than taken from Asio's experimental channel, whose
// waiting senders lost their payload's memory under g++ 12 in our tests.
class OrderQueue {
 public:
  explicit OrderQueue(std::size_t capacity) : capacity_(capacity) {}
  OrderQueue(const OrderQueue&) = delete;
  OrderQueue& operator=(const OrderQueue&) = delete;

  // Moves o into the queue when the operation starts, and completes once it is
  // in. Never cancelled: an order handed over always arrives. Completes on the
  // caller's executor. o is taken by reference, not carried as an initiation
  // argument, because g++ 12 mishandles such by-value arguments in coroutines.
  template <typename CompletionToken>
  auto AsyncPush(models::Order& o, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this, &o](auto handler) {
          auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
          push(std::move(o), Waiter{{}, std::move(handler), std::move(ex)});
        },
        token);
  }

  // Appends o if there is room, else gives it back.
  std::optional<models::Order> TryPush(models::Order o);

  // Takes the oldest order, waiting while there is none; none once ctx is
  // cancelled (orders still queued stay there) or, if given, once deadline
  // has passed.
  std::optional<models::Order> Pop(
      const context::Context& ctx,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Wakes a Pop so that it sees its context's cancellation.
  void Wake();

 private:
  // A handler parked until its order fits.
  struct Waiter {
    models::Order order;
    boost::asio::any_completion_handler<void()> done;
    boost::asio::any_io_executor work;  // keeps the handler's executor running meanwhile
  };

  void push(models::Order o, Waiter w);
  static void complete(Waiter w);

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable nonEmpty_;
  std::deque<models::Order> items_;  // guarded by mu_
  std::deque<Waiter> waiters_;       // guarded by mu_
};

}  // namespace app
