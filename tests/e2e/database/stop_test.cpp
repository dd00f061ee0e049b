// A stopped instance leaves the database as a finished one would: every
// result its calculator reached is written, and every order it held is free
// for another instance at once, not when its lease runs out. One that died
// leaves its orders to whoever claims them once their leases run out.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "tests/e2e/database/control.h"
#include "tests/e2e/database/orders.h"
#include "tests/e2e/harness/database.h"
#include "tests/e2e/harness/harness.h"
#include "tests/unit/pg/testdb.h"

namespace accrual {
namespace {

using namespace std::chrono_literals;

const e2e::Headers kJSON = {{"Content-Type", "application/json"}};

TEST(DatabaseStop, AStoppedInstanceWritesWhatItCalculatedAndHoldsNothing) {
  PGTEST_REQUIRE_DATABASE();
  e2e::Database db;
  e2e::Service svc(dbtest::OnDatabase(db));
  const uint16_t port = svc.port();
  ASSERT_EQ(e2e::Do(port, "POST", "/api/goods", R"({"match":"tea","reward":10,"reward_type":"pt"})",
                    kJSON)
                .status,
            200);
  // Goods too long to look up on arrival: each order goes to the calculator,
  // which writes results in groups, so some are only in its hand when the
  // signal comes.
  constexpr int kOrders = 200;
  const std::string goods =
      R"(","goods":[{"description":"tea )" + std::string(70'000, 'x') + R"(","price":10}]})";
  std::vector<std::string> numbers;
  for (int i = 0; i < kOrders; ++i) {
    numbers.push_back(dbtest::LuhnNumber(90'000 + i));
    ASSERT_EQ(e2e::Do(port, "POST", "/api/orders", R"({"order":")" + numbers.back() + goods, kJSON)
                  .status,
              202);
  }
  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.Wait(30s), 0) << svc.Stderr();
  EXPECT_EQ(svc.Stderr().find("unexpected error"), std::string::npos) << svc.Stderr();

  dbtest::Control control(db);
  pg::Reply r = control.exec(
      "SELECT count(*) FILTER (WHERE status = 'PROCESSED' AND accrual = 10), "
      "count(*) FILTER (WHERE open AND lease_owner IS NULL "
      "AND (lease_until IS NULL OR lease_until <= now())), "
      "count(*) FROM orders");
  ASSERT_EQ(r.rows.size(), 1);
  const std::int64_t written = r.rows.Int(0, 0), free = r.rows.Int(0, 1), all = r.rows.Int(0, 2);
  std::printf("after the stop: %lld of %d written, %lld free for another instance\n",
              static_cast<long long>(written), kOrders, static_cast<long long>(free));
  EXPECT_EQ(all, kOrders);
  EXPECT_EQ(written + free, kOrders) << "orders left leased to the stopped instance, or wrong";

  // Another instance takes up what was left, at once.
  e2e::Service next(dbtest::OnDatabase(db));
  auto final = dbtest::AwaitFinal(next.port(), numbers, 30s);
  for (const std::string& n : numbers) {
    EXPECT_EQ(final[n].body, R"({"order":")" + n +
                                 R"(","status":"PROCESSED","accrual":10})"
                                 "\n");
  }
}

// An order whose holder died (its lease ran out) is claimed by a live
// instance, finished, and counted as taken over on the admin listener.
TEST(DatabaseStop, AnOrderADeadInstanceHeldIsTakenOverAndCounted) {
  PGTEST_REQUIRE_DATABASE();
  e2e::Database db;
  // The schema first, from an instance that goes again at once.
  { e2e::Service migrate(dbtest::OnDatabase(db)); }
  const std::string number = dbtest::LuhnNumber(31337);
  dbtest::Control control(db);
  control.exec(
      "INSERT INTO orders (number, goods, status, lease_owner, lease_until) "
      "VALUES (convert_to($1, 'UTF8'), ''::bytea, 'PROCESSING', 'gone/1/1', "
      "now() - interval '1 second')",
      pg::Params().Text(number));

  const uint16_t adminPort = e2e::FreePort();
  e2e::ServiceOptions opts = dbtest::OnDatabase(db);
  opts.env.push_back({"ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)});
  e2e::Service svc(opts);
  auto final = dbtest::AwaitFinal(svc.port(), {number}, 30s);
  EXPECT_EQ(final[number].body, R"({"order":")" + number +
                                    R"(","status":"PROCESSED"})"
                                    "\n");
  ASSERT_TRUE(e2e::WaitForPort(adminPort, 10s));
  const std::string scrape = e2e::Do(adminPort, "GET", "/metrics").body;
  EXPECT_NE(scrape.find("\naccrual_database_leases_taken_over_total 1\n"), std::string::npos)
      << scrape;
}

}  // namespace
}  // namespace accrual
