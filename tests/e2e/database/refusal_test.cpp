// A statement the database refuses for a reason of its own, not a lost
// connection, is logged with its SQLSTATE once however often it repeats,
// counted by kind on the admin listener, and the work it held up goes on
// once the cause is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/database/control.h"
#include "tests/e2e/database/orders.h"
#include "tests/e2e/harness/database.h"
#include "tests/e2e/harness/harness.h"
#include "tests/unit/pg/testdb.h"

namespace accrual {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const e2e::Headers kJSON = {{"Content-Type", "application/json"}};

// The value of a sample without labels, or of one with exactly the labels
// given, in a scrape; -1 when absent.
double sample(const std::string& scrape, const std::string& series) {
  auto at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + series.size() + 2));
}

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(DatabaseRefusals, AResultTheDatabaseRefusesIsLoggedOnceAndWrittenOnceItCan) {
  PGTEST_REQUIRE_DATABASE();
  e2e::Database db;
  const uint16_t adminPort = e2e::FreePort();
  e2e::ServiceOptions opts = dbtest::OnDatabase(db);
  opts.env.push_back({"ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)});
  e2e::Service svc(opts);
  ASSERT_TRUE(e2e::WaitForPort(adminPort, 10s)) << svc.Stderr();
  const uint16_t port = svc.port();
  ASSERT_EQ(e2e::Do(port, "POST", "/api/goods", R"({"match":"tea","reward":10,"reward_type":"pt"})",
                    kJSON)
                .status,
            200);

  // Results cannot be written while this holds: the order's calculation is
  // lost each time, and tried again once its lease runs out.
  dbtest::Control control(db);
  control.exec(
      "ALTER TABLE orders ADD CONSTRAINT hold_results CHECK (status <> 'PROCESSED') NOT VALID");
  // Goods too long to look up on arrival: the order goes to the calculator.
  const std::string number = dbtest::LuhnNumber(4242);
  const std::string order = R"({"order":")" + number + R"(","goods":[{"description":"tea )" +
                            std::string(70'000, 'x') + R"(","price":10}]})";
  ASSERT_EQ(e2e::Do(port, "POST", "/api/orders", order, kJSON).status, 202);

  const std::string other = R"(accrual_database_errors_total{kind="other"})";
  double refused = 0;
  for (const auto deadline = Clock::now() + 30s; refused < 2 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    refused = sample(e2e::Do(adminPort, "GET", "/metrics").body, other);
  }
  ASSERT_GE(refused, 2) << "the write was not refused twice\n" << svc.Stderr();
  EXPECT_EQ(occurrences(svc.Stderr(), R"("sqlstate":"23514")"), 1) << svc.Stderr();
  EXPECT_NE(svc.Stderr().find(R"("msg":"database refused work")"), std::string::npos);
  EXPECT_EQ(e2e::Do(port, "GET", "/api/orders/" + number).body.find("PROCESSED"),
            std::string::npos);

  control.exec("ALTER TABLE orders DROP CONSTRAINT hold_results");
  auto final = dbtest::AwaitFinal(port, {number}, 30s);
  EXPECT_EQ(final[number].body,
            R"({"order":")" + number + R"(","status":"PROCESSED","accrual":10})" + "\n");
}

}  // namespace
}  // namespace accrual
