#include "internal/store/orders/inmemory/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

namespace accrual {
namespace {

namespace asio = boost::asio;
using Numbers = std::vector<std::string>;

models::Order order(std::string number) { return {std::move(number), {{"tv", 1}}}; }

bool tryPush(orders::inmemory::OrderQueue& q, std::string number) {
  models::Order o = order(std::move(number));
  return q.TryPush(o);
}

// Numbers of one batch of at most max orders, each started as taken.
Numbers popBatch(orders::inmemory::OrderQueue& q, std::size_t max) {
  std::vector<models::Order> batch;
  Numbers numbers;
  if (!q.PopBatch(context::Context(), max, batch)) return numbers;
  for (const models::Order& o : batch) {
    q.Started(o);
    numbers.push_back(o.Order);
  }
  return numbers;
}

// Starts a push of o on io that parks when the queue is full; done gets its
// number once the push completes.
void startPush(asio::io_context& io, orders::inmemory::OrderQueue& q, models::Order o,
               Numbers& done) {
  asio::co_spawn(
      io,
      [&q, &done, o = std::move(o)]() mutable -> asio::awaitable<void> {
        std::string number = o.Order;
        co_await q.AsyncPush(o, asio::use_awaitable);
        done.push_back(number);
      },
      asio::detached);
}

TEST(OrderQueue, FirstInFirstOutInBatchesWithGoods) {
  orders::inmemory::OrderQueue q(8);
  for (const char* n : {"18", "26", "34", "42", "59"}) EXPECT_TRUE(tryPush(q, n));
  std::vector<models::Order> batch;
  ASSERT_TRUE(q.PopBatch(context::Context(), 2, batch));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Order, "18");
  EXPECT_EQ(batch[1].Order, "26");
  ASSERT_EQ(batch[0].Goods.size(), 1u);
  EXPECT_EQ(batch[0].Goods[0].Description, "tv");
  EXPECT_EQ(popBatch(q, 8), (Numbers{"34", "42", "59"}));  // all there is, up to max
}

TEST(OrderQueue, FullQueueRefusesTryPushAndLeavesTheOrder) {
  orders::inmemory::OrderQueue q(2);
  EXPECT_TRUE(tryPush(q, "18"));
  EXPECT_TRUE(tryPush(q, "26"));
  models::Order refused = order("34");
  EXPECT_FALSE(q.TryPush(refused));
  EXPECT_EQ(refused.Order, "34");
  EXPECT_EQ(refused.Goods.size(), 1u);
  EXPECT_EQ(popBatch(q, 8), (Numbers{"18", "26"}));
}

TEST(OrderQueue, WaitingProducersAreAdmittedInTheirOrderAsTakenOrdersStart) {
  orders::inmemory::OrderQueue q(2);
  asio::io_context io;
  Numbers pushed;
  for (const char* n : {"18", "26", "34", "42", "59"}) startPush(io, q, order(n), pushed);
  io.poll();
  EXPECT_EQ(pushed, (Numbers{"18", "26"}));  // the rest wait for room

  // Taken orders keep their places until started: the bound counts them.
  std::vector<models::Order> batch;
  ASSERT_TRUE(q.PopBatch(context::Context(), 8, batch));
  ASSERT_EQ(batch.size(), 2u);
  io.poll();
  EXPECT_EQ(pushed.size(), 2u);
  models::Order late = order("67");
  EXPECT_FALSE(q.TryPush(late));  // nor does a newcomer pass those waiting

  q.Started(batch[0]);  // each start lets in the longest waiting
  io.poll();
  EXPECT_EQ(pushed, (Numbers{"18", "26", "34"}));
  q.Started(batch[1]);
  io.poll();
  EXPECT_EQ(pushed, (Numbers{"18", "26", "34", "42"}));

  EXPECT_EQ(popBatch(q, 1), (Numbers{"34"}));
  io.poll();
  EXPECT_EQ(pushed, (Numbers{"18", "26", "34", "42", "59"}));
  EXPECT_EQ(popBatch(q, 8), (Numbers{"42", "59"}));
}

// An order of n goods whose descriptions are each 32 bytes long.
models::Order heavyOrder(std::string number, std::size_t n) {
  models::Order o = order(std::move(number));
  o.Goods.assign(n, models::OrderGood{std::string(32, 'd'), 1});
  return o;
}

TEST(OrderQueue, MemoryBudgetHoldsProducersBackButNeverAnOrderAlone) {
  const models::Order sample = heavyOrder("0", 1000);
  const std::size_t each = orders::inmemory::OrderQueue::Footprint(sample);
  EXPECT_GE(each, 1000 * (sizeof(models::OrderGood) + 32));
  // Room by count for many, by memory for two of them.
  orders::inmemory::OrderQueue q(64, 2 * each + each / 2);
  asio::io_context io;
  Numbers pushed;
  for (const char* n : {"18", "26", "34"}) startPush(io, q, heavyOrder(n, 1000), pushed);
  io.poll();
  EXPECT_EQ(pushed, (Numbers{"18", "26"}));  // the third would pass the budget
  models::Order small = order("42");
  EXPECT_FALSE(q.TryPush(small));  // nor does a small one pass those waiting

  // A start frees the order's bytes along with its place.
  EXPECT_EQ(popBatch(q, 1), (Numbers{"18"}));
  io.poll();
  EXPECT_EQ(pushed, (Numbers{"18", "26", "34"}));
  EXPECT_EQ(popBatch(q, 8), (Numbers{"26", "34"}));

  // An order larger than the whole budget still goes in once the queue is empty.
  models::Order huge = heavyOrder("59", 10000);
  EXPECT_TRUE(q.TryPush(huge));
  models::Order next = order("67");
  EXPECT_FALSE(q.TryPush(next));
  EXPECT_EQ(popBatch(q, 8), (Numbers{"59"}));
  EXPECT_TRUE(q.TryPush(next));
}

TEST(OrderQueue, UnpoppedOrdersComeBackFirstInTheirOrder) {
  orders::inmemory::OrderQueue q(8);
  for (const char* n : {"18", "26", "34", "42"}) EXPECT_TRUE(tryPush(q, n));
  std::vector<models::Order> batch;
  ASSERT_TRUE(q.PopBatch(context::Context(), 3, batch));
  q.Started(batch[0]);  // "18"
  q.Unpop({std::make_move_iterator(batch.begin() + 1), std::make_move_iterator(batch.end())});
  EXPECT_EQ(popBatch(q, 8), (Numbers{"26", "34", "42"}));
}

TEST(OrderQueue, CancelledOrLatePopTakesNothingAndLeavesTheQueue) {
  orders::inmemory::OrderQueue q(4);
  std::vector<models::Order> batch;
  EXPECT_FALSE(q.PopBatch(context::Context(), 8, batch, std::chrono::steady_clock::now()));

  EXPECT_TRUE(tryPush(q, "18"));
  context::Context cancelled;
  cancelled.Cancel();
  EXPECT_FALSE(q.PopBatch(cancelled, 8, batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(popBatch(q, 8), (Numbers{"18"}));
}

TEST(OrderQueue, CancellationEndsAWaitingPop) {
  orders::inmemory::OrderQueue q(4);
  context::Context ctx;
  ctx.OnCancel([&q] { q.Wake(); });
  std::vector<models::Order> batch;
  bool took = true;
  std::thread consumer([&] { took = q.PopBatch(ctx, 8, batch); });  // waits: nothing queued
  ctx.Cancel();
  consumer.join();
  EXPECT_FALSE(took);
  EXPECT_TRUE(batch.empty());
}

TEST(OrderQueue, APushWakesASleepingPop) {
  orders::inmemory::OrderQueue q(4);
  std::vector<models::Order> batch;
  std::thread consumer([&] { q.PopBatch(context::Context(), 8, batch); });
  EXPECT_TRUE(tryPush(q, "18"));
  consumer.join();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].Order, "18");
}

}  // namespace
}  // namespace accrual
