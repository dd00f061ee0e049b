/*
 * Checks a bounded order queue between producers, some of them coroutines, and a consumer that
 * blocks in Pop. Orders leave in the order they were let in, TryPush hands an order back when
 * there is no room, and AsyncPush parks until a Pop frees a place. A cancelled context makes Pop
 * return nothing; the last test ties cancellation to Wake so that a Pop already waiting notices
 * it.
 */
#include "cmd/accrual/app/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

models::Order order(std::string number) { return {std::move(number), {{"tv", 1}}}; }

// Numbers of the orders popped until the queue is empty.
std::vector<std::string> drain(app::OrderQueue& q, std::size_t n) {
  std::vector<std::string> numbers;
  context::Context ctx;
  // The count keeps the test from hanging: on an empty queue Pop waits, and this context is never
  // cancelled, so n must not exceed what is queued.
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<models::Order> o = q.Pop(ctx);
    if (!o) break;
    numbers.push_back(o->Order);
  }
  return numbers;
}

// Starts a push of o on io that parks when the queue is full; done gets its
// number once the push completes.
void startPush(asio::io_context& io, app::OrderQueue& q, models::Order o,
               std::vector<std::string>& done) {
  asio::co_spawn(
      io,
      [&q, &done, o = std::move(o)]() mutable -> asio::awaitable<void> {
        // Copied first, so the number recorded does not depend on what the push leaves in o.
        std::string number = o.Order;
        co_await q.AsyncPush(o, asio::use_awaitable);
        done.push_back(number);
      },
      asio::detached);
}

TEST(OrderQueue, FirstInFirstOutWithGoods) {
  app::OrderQueue q(8);
  for (const char* n : {"18", "26", "34"}) EXPECT_FALSE(q.TryPush(order(n)));
  context::Context ctx;
  std::optional<models::Order> first = q.Pop(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Order, "18");
  ASSERT_EQ(first->Goods.size(), 1u);
  EXPECT_EQ(first->Goods[0].Description, "tv");
  EXPECT_EQ(drain(q, 2), (std::vector<std::string>{"26", "34"}));
}

TEST(OrderQueue, FullQueueRefusesTryPushAndGivesTheOrderBack) {
  app::OrderQueue q(2);
  EXPECT_FALSE(q.TryPush(order("18")));
  EXPECT_FALSE(q.TryPush(order("26")));
  std::optional<models::Order> refused = q.TryPush(order("34"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Order, "34");
  EXPECT_EQ(drain(q, 2), (std::vector<std::string>{"18", "26"}));
}

TEST(OrderQueue, WaitingProducersAreAdmittedInTheirOrderBehindTheQueue) {
  app::OrderQueue q(2);
  asio::io_context io;
  std::vector<std::string> pushed;
  for (const char* n : {"18", "26", "34", "42", "59"}) startPush(io, q, order(n), pushed);
  // Runs what is ready and returns, so the three pushes that found no room stay parked without
  // blocking the test.
  io.poll();
  EXPECT_EQ(pushed, (std::vector<std::string>{"18", "26"}));  // the rest wait for room

  context::Context ctx;
  std::vector<std::string> popped;
  // Popping frees the place, and the poll lets the admitted producer finish. Taking 18 lets in 34,
  // so pushed grows to 3; taking 26 and 34 lets in 42 and 59, which are left for the drain below.
  for (std::size_t expected = 3; expected <= 5; ++expected) {
    popped.push_back(q.Pop(ctx)->Order);  // each place freed lets in the longest waiting
    io.poll();
    EXPECT_EQ(pushed.size(), expected);
  }
  EXPECT_EQ(pushed, (std::vector<std::string>{"18", "26", "34", "42", "59"}));
  for (std::string& n : drain(q, 2)) popped.push_back(n);
  EXPECT_EQ(popped, (std::vector<std::string>{"18", "26", "34", "42", "59"}));
}

TEST(OrderQueue, CancelledPopTakesNothingAndLeavesTheQueue) {
  app::OrderQueue q(4);
  EXPECT_FALSE(q.TryPush(order("18")));
  context::Context cancelled;
  cancelled.Cancel();
  // An order is there to take, yet cancellation comes first, and the drain finds the order still
  // queued.
  EXPECT_FALSE(q.Pop(cancelled));
  EXPECT_EQ(drain(q, 1), (std::vector<std::string>{"18"}));
}

TEST(OrderQueue, CancellationEndsAWaitingPop) {
  app::OrderQueue q(4);
  context::Context ctx;
  // Set up before the consumer starts, so no cancellation can be missed.
  ctx.OnCancel([&q] { q.Wake(); });
  // Starts out holding an order, so an empty result can only have come from Pop.
  std::optional<models::Order> got = order("unset");
  std::thread consumer([&] { got = q.Pop(ctx); });  // waits: the queue is empty
  // May happen before the consumer has reached Pop or while it waits there; Pop must return
  // nothing either way.
  ctx.Cancel();
  consumer.join();
  EXPECT_FALSE(got);
}

}  // namespace
