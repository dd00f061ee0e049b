// Several instances on one database act as one service: what one of them
// accepted, the others know, and every order is calculated once whoever took
// it in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/database/control.h"
#include "tests/e2e/database/orders.h"
#include "tests/e2e/harness/harness.h"
#include "tests/e2e/orders/api.h"
#include "tests/unit/pg/testdb.h"

namespace accrual {
namespace {

using namespace std::chrono_literals;
using api::expectEmpty;
using api::expectError;
using api::getOrder;
using api::postGoods;
using api::postOrder;

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    PGTEST_REQUIRE_DATABASE();
    db_ = std::make_unique<e2e::Database>();
    // Both start at once, so that they bring the schema up to date together.
    a_ = std::make_unique<e2e::Service>(dbtest::OnDatabase(*db_, /*waitReady=*/false));
    b_ = std::make_unique<e2e::Service>(dbtest::OnDatabase(*db_, /*waitReady=*/false));
    ASSERT_TRUE(e2e::WaitForPort(a_->port(), 20s)) << a_->Stderr();
    ASSERT_TRUE(e2e::WaitForPort(b_->port(), 20s)) << b_->Stderr();
    portA_ = a_->port();
    portB_ = b_->port();
  }

  uint16_t portA_ = 0, portB_ = 0;

 private:
  // Declared before the services, so it is destroyed after them; their options hold a pointer to
  // it.
  std::unique_ptr<e2e::Database> db_;
  std::unique_ptr<e2e::Service> a_, b_;
};

TEST_F(TwoInstances, RulesAndOrdersOfOneAreThoseOfTheOther) {
  expectEmpty(postGoods(portA_, R"({"match":"kettle","reward":10,"reward_type":"%"})"), 200);
  expectError(postGoods(portB_, R"({"match":"kettle","reward":5,"reward_type":"pt"})"), 409,
              "mechanic already registered");
  expectEmpty(postGoods(portB_, R"({"match":"laptop","reward":15,"reward_type":"pt"})"), 200);
  expectError(postGoods(portA_, R"({"match":"laptop","reward":15,"reward_type":"pt"})"), 409,
              "mechanic already registered");

  // Priced by a rule of each: the calculator that takes it knows both.
  const dbtest::Sample order = dbtest::SampleOrder(3);
  expectEmpty(postOrder(portB_, order.body), 202);
  e2e::Response seen = getOrder(portA_, order.number);
  EXPECT_EQ(seen.status, 200) << seen.raw;
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  expectError(postOrder(portA_, order.body), 409, "order already registered");
  for (uint16_t port : {portA_, portB_}) {
    EXPECT_EQ(dbtest::AwaitFinal(port, {order.number}, 20s)[order.number].body, order.final);
  }
}

TEST_F(TwoInstances, OrdersPostedToBothAreEachCalculatedOnce) {
  dbtest::RegisterRules(portA_);
  constexpr int kClients = 4, kEach = 25;
  std::vector<std::vector<dbtest::Sample>> sent(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const uint16_t port = c % 2 == 0 ? portA_ : portB_;
      for (int i = 0; i < kEach; ++i) {
        dbtest::Sample s = dbtest::SampleOrder(1000 * (c + 1) + i);
        expectEmpty(postOrder(port, s.body), 202);
        sent[c].push_back(std::move(s));
      }
    });
  }
  for (auto& t : clients) t.join();

  std::vector<std::string> numbers;
  for (const auto& list : sent)
    for (const auto& s : list) numbers.push_back(s.number);
  auto onA = dbtest::AwaitFinal(portA_, numbers, 30s);
  auto onB = dbtest::AwaitFinal(portB_, numbers, 30s);
  for (const auto& list : sent) {
    for (const auto& s : list) {
      SCOPED_TRACE(s.number);
      EXPECT_EQ(onA[s.number].body, s.final);
      EXPECT_EQ(onB[s.number].body, s.final);
    }
  }
}

TEST_F(TwoInstances, OneNumberPostedToBothAtOnceIsAcceptedOnce) {
  for (uint64_t base = 500; base < 520; ++base) {
    const dbtest::Sample s = dbtest::SampleOrder(base);
    SCOPED_TRACE(s.number);
    e2e::Response onA, onB;
    std::thread toA([&] { onA = postOrder(portA_, s.body); });
    std::thread toB([&] { onB = postOrder(portB_, s.body); });
    toA.join();
    toB.join();
    const e2e::Response& accepted = onA.status == 202 ? onA : onB;
    const e2e::Response& refused = onA.status == 202 ? onB : onA;
    expectEmpty(accepted, 202);
    expectError(refused, 409, "order already registered");
  }
}

// The server's connection slots are shared by every instance: one of 16
// I/O threads, each serving requests, holds no more than nine of them, and
// the threads without a connection of their own are served over another's.
TEST(Connections, AnInstanceHoldsAtMostNineWhateverItsThreads) {
  PGTEST_REQUIRE_DATABASE();
  e2e::Database db;
  const std::string name = "accrual_" + db.schema();
  e2e::ServiceOptions opts;
  opts.args = {"-d", db.conninfo() + " application_name=" + name};
  opts.env = {{"IO_THREADS", "16"}};
  e2e::Service svc(opts);
  const uint16_t port = svc.port();
  // Clients at once, on connections of their own: every I/O thread gets some.
  constexpr int kClients = 64;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([port, c] {
      // A read asks over its thread's own connection, where it has one.
      const dbtest::Sample s = dbtest::SampleOrder(7000 + c);
      expectEmpty(postOrder(port, s.body), 202);
      EXPECT_EQ(getOrder(port, s.number).status, 200);
    });
  }
  for (auto& t : clients) t.join();

  dbtest::Control control(db);
  pg::Params params;
  params.Text(name);
  pg::Reply r =
      control.exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", params);
  ASSERT_EQ(r.rows.size(), 1);
  const std::int64_t held = r.rows.Int(0, 0);
  std::printf("connections held by 16 I/O threads: %lld\n", static_cast<long long>(held));
  EXPECT_GE(held, 1);
  EXPECT_LE(held, 9);
}

}  // namespace
}  // namespace accrual
