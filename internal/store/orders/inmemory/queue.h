#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "cmd/accrual/models/models.h"
#include "internal/pkg/context/context.h"
#include "internal/pkg/locks/mutex.h"

namespace accrual::orders::inmemory {

// OrderQueue is the bounded first-in first-out hand-over from the request
// handlers to the calculator. A handler that finds it full is parked, without
// holding its thread, until the calculator makes room; producers are let in
// in the order they came. The calculator, on a thread of its own, takes what
// is queued in batches and sleeps while there is nothing; a producer wakes it
// only when it sleeps. A calculator that has just emptied the queue dozes for
// a moment first, and producers let it be unless a good part of the bound
// fills meanwhile: under a steady stream it then takes what came in that
// moment as one batch, instead of being woken, and switched to, for each
// order.
//
// An order the calculator has taken keeps its place against the bound until
// the calculator starts on it, so the bound counts the same orders whatever
// the batch size: those waiting, whether queued or taken. The bound is a
// count and a memory budget (Footprint): a queue holding no order takes any
// one, however large, so that no order waits for ever.
//
// Written here rather than taken from Asio's experimental channel, whose
// waiting senders lost their payload's memory under g++ 12 in our tests.
class OrderQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Room for capacity orders of at most byteCapacity bytes in all.
  explicit OrderQueue(std::size_t capacity, std::size_t byteCapacity = SIZE_MAX)
      : capacity_(capacity), byteCapacity_(byteCapacity) {}

  // The memory o holds, as the budget counts it: its record and what its
  // texts and goods take beyond it.
  static std::size_t Footprint(const models::Order& o);
  OrderQueue(const OrderQueue&) = delete;
  OrderQueue& operator=(const OrderQueue&) = delete;

  // Appends o and returns true when there is room; false, leaving o as it is,
  // when the queue is full or others already wait for room.
  bool TryPush(models::Order& o);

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
          push(std::move(o), Waiter{{}, 0, std::move(handler), std::move(ex)});
        },
        token);
  }

  // Appends up to max of the oldest orders to out, waiting while there are
  // none, until ctx is cancelled or until deadline, if given. False when it
  // took nothing: ctx was cancelled (orders still queued stay there) or the
  // deadline passed. When since is given, it gets, for each order taken, when
  // it was queued (none for one put back by Unpop).
  bool PopBatch(const context::Context& ctx, std::size_t max, std::vector<models::Order>& out,
                std::optional<Clock::time_point> deadline = std::nullopt,
                std::vector<Clock::time_point>* since = nullptr);

  // Orders queued now, not counting those taken.
  std::size_t Queued();

  // The calculator has started on o, one of the orders it took: its place
  // is free for a waiting producer.
  void Started(const models::Order& o);

  // Puts orders taken but not started back at the head, in their order.
  void Unpop(std::vector<models::Order> orders);

  // Wakes a PopBatch so that it sees its context's cancellation.
  void Wake();

 private:
  // A handler parked until its order fits.
  struct Waiter {
    models::Order order;
    std::size_t bytes = 0;
    boost::asio::any_completion_handler<void()> done;
    boost::asio::any_io_executor work;  // keeps the handler's executor running meanwhile
  };

  void push(models::Order o, Waiter w) EXCLUDES(mu_);
  // Counts an order of the given footprint in.
  void holdLocked(std::size_t bytes) REQUIRES(mu_);
  // Whether a push must wake the calculator; it is awake afterwards.
  bool wakeLocked() REQUIRES(mu_);
  // No room for an order of the given footprint: orders queued or taken but
  // not started fill the bound.
  bool fullLocked(std::size_t bytes) const REQUIRES(mu_);
  // Frees the places of started orders and lets waiting producers into them;
  // returns those let in, to be completed once mu_ is released.
  std::vector<Waiter> admitLocked() REQUIRES(mu_);
  static void complete(Waiter w);

  const std::size_t capacity_;
  const std::size_t byteCapacity_;
  locks::Mutex mu_;
  locks::CondVar nonEmpty_;  // waited on under mu_
  std::deque<models::Order> items_ GUARDED_BY(mu_);
  std::deque<Clock::time_point> queuedAt_ GUARDED_BY(mu_);  // beside items_
  std::deque<Waiter> waiters_ GUARDED_BY(mu_);
  // Orders queued or taken but not started, and their footprints.
  std::size_t held_ GUARDED_BY(mu_) = 0;
  std::size_t heldBytes_ GUARDED_BY(mu_) = 0;
  bool sleeping_ GUARDED_BY(mu_) = false;  // the calculator waits on nonEmpty_
  bool dozing_ GUARDED_BY(mu_) = false;    // it waits, but only a filling queue wakes it
  bool took_ GUARDED_BY(mu_) = false;      // the last PopBatch took orders
  // Set while producers wait or are about to, so that Started takes mu_ to let
  // them in only then.
  std::atomic<bool> crowded_{false};
  // Orders started since mu_ last counted them off held_: their places are
  // free already. Only the calculator adds to it.
  std::atomic<std::size_t> started_{0};
  std::atomic<std::size_t> startedBytes_{0};
};

}  // namespace accrual::orders::inmemory
