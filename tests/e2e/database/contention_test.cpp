// Instances that meet in the database: groups of orders that share numbers,
// and an instance paused in the middle of its work, must not make the other
// fail or wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/pg/conn.h"
#include "tests/e2e/database/control.h"
#include "tests/e2e/database/orders.h"
#include "tests/e2e/harness/database.h"
#include "tests/e2e/harness/harness.h"
#include "tests/e2e/orders/api.h"
#include "tests/unit/pg/testdb.h"

namespace accrual {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string post(std::string_view target, std::string_view body) {
  return std::string("POST ") + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string orderBody(const std::string& number) {
  return R"({"order":")" + number + R"(","goods":[{"description":"tea","price":10}]})";
}

using dbtest::Control;

class Contention : public ::testing::Test {
 protected:
  void SetUp() override {
    PGTEST_REQUIRE_DATABASE();
    db_ = std::make_unique<e2e::Database>();
    a_ = std::make_unique<e2e::Service>(dbtest::OnDatabase(*db_));
    b_ = std::make_unique<e2e::Service>(dbtest::OnDatabase(*db_));
    locker_ = std::make_unique<Control>(*db_);
    watcher_ = std::make_unique<Control>(*db_);
  }

  // Waits until `count` sessions whose statement contains `text` wait for
  // the locker, or for a session that does; false after timeout.
  bool waitUntilBlocked(int count, const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    do {
      pg::Reply r = watcher_->exec(
          "WITH RECURSIVE held(pid) AS ("
          "  SELECT pid FROM pg_stat_activity WHERE $1::int = ANY(pg_blocking_pids(pid))"
          "  UNION SELECT a.pid FROM pg_stat_activity a, held h"
          "  WHERE h.pid = ANY(pg_blocking_pids(a.pid))) "
          "SELECT count(*) FROM pg_stat_activity "
          "WHERE pid IN (SELECT pid FROM held) AND strpos(query, $2) > 0",
          pg::Params().Int(locker_->pid()).Text(text));
      if (r.ok() && r.rows.Int(0, 0) >= count) return true;
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < deadline);
    return false;
  }

  std::unique_ptr<e2e::Database> db_;
  std::unique_ptr<e2e::Service> a_, b_;
  std::unique_ptr<Control> locker_, watcher_;
};

// The same numbers reach two instances in opposite orders, as a client that
// retries through a balancer sends them. A first order of each instance's
// own waits for a table lock, so that each instance gathers the numbers into
// one group; once the lock goes, both groups are written at once, and both
// stop at a number in the middle that the test's own session holds, so that
// each has written part of its group when that session lets go. Each number
// is accepted exactly once, by one of them; orders only one of them had are
// accepted; nobody is answered 500.
TEST_F(Contention, GroupsSharingNumbersInOppositeOrdersEachAcceptOnce) {
  constexpr int kNumbers = 200;
  std::vector<std::string> numbers;
  for (int i = 0; i < kNumbers; ++i) numbers.push_back(dbtest::LuhnNumber(7'000'000 + i));
  const std::string firstOnA = dbtest::LuhnNumber(8'000'001);
  const std::string firstOnB = dbtest::LuhnNumber(8'000'002);
  const std::string lone = dbtest::LuhnNumber(8'000'003);

  // Each request on a connection of its own, so that none waits for
  // another's answer to be sent; all opened beforehand, so that once the
  // first orders wait, the others follow at once: orders wait for the
  // database only a few seconds. A: the first order, then the numbers in
  // their order. B: its first, the numbers the other way round, the lone one.
  std::vector<std::unique_ptr<e2e::Conn>> toA, toB;
  for (int i = 0; i < 1 + kNumbers; ++i) {
    toA.push_back(std::make_unique<e2e::Conn>(a_->port()));
    toB.push_back(std::make_unique<e2e::Conn>(b_->port()));
  }
  toB.push_back(std::make_unique<e2e::Conn>(b_->port()));
  for (const auto* conns : {&toA, &toB}) {
    for (const auto& c : *conns) ASSERT_TRUE(c->WaitUntilAccepted(5s));
  }
  auto sendTo = [&](auto& conn, const std::string& number) {
    EXPECT_TRUE(conn->Send(post("/api/orders", orderBody(number))));
  };

  locker_->exec("BEGIN");
  locker_->exec("INSERT INTO orders (number, goods) VALUES ($1, ''::bytea)",
                pg::Params().Bytes(numbers[kNumbers / 2]));
  // The table lock is let go of alone, by rolling back to here.
  locker_->exec("SAVEPOINT grouping");
  locker_->exec("LOCK TABLE orders IN SHARE MODE");

  sendTo(toA[0], firstOnA);
  sendTo(toB[0], firstOnB);
  ASSERT_TRUE(waitUntilBlocked(2, "INSERT INTO orders", 10s));
  for (int i = 0; i < kNumbers; ++i) {
    sendTo(toA[1 + i], numbers[i]);
    sendTo(toB[1 + i], numbers[kNumbers - 1 - i]);
  }
  sendTo(toB.back(), lone);
  // The last requests read by the service, and a moment to queue them all,
  // so that they join the group that follows the first. (Asking after every
  // connection would take longer than the first orders may wait.)
  ASSERT_TRUE(toA.back()->WaitUntilPeerRead(2s));
  ASSERT_TRUE(toB.back()->WaitUntilPeerRead(2s));
  std::this_thread::sleep_for(200ms);
  // The first orders go in; then both groups wait, for the number held or
  // for each other.
  locker_->exec("ROLLBACK TO SAVEPOINT grouping");
  ASSERT_TRUE(waitUntilBlocked(2, "INSERT INTO orders", 10s));
  locker_->exec("ROLLBACK");

  std::vector<e2e::Response> fromA, fromB;
  for (auto& c : toA) fromA.push_back(c->ReadResponse());
  for (auto& c : toB) fromB.push_back(c->ReadResponse());
  api::expectEmpty(fromA.front(), 202);
  api::expectEmpty(fromB.front(), 202);
  api::expectEmpty(fromB.back(), 202);
  int refusedByA = 0, refusedByB = 0;
  for (int i = 0; i < kNumbers; ++i) {
    SCOPED_TRACE(numbers[i]);
    const e2e::Response& onA = fromA[1 + i];
    const e2e::Response& onB = fromB[kNumbers - i];
    ASSERT_TRUE(onA.status == 202 || onA.status == 409) << onA.raw;
    ASSERT_TRUE(onB.status == 202 || onB.status == 409) << onB.raw;
    const e2e::Response& accepted = onA.status == 202 ? onA : onB;
    const e2e::Response& refused = onA.status == 202 ? onB : onA;
    api::expectEmpty(accepted, 202);
    api::expectError(refused, 409, "order already registered");
    (onA.status == 409 ? refusedByA : refusedByB)++;
  }
  std::printf("refused by A: %d, by B: %d\n", refusedByA, refusedByB);
}

// Resumes a paused service when the test ends, however it ends.
struct Resume {
  e2e::Service& svc;
  ~Resume() { svc.Signal(SIGCONT); }
};

// An instance stopped while its registration is at the database holds up no
// registration of another: what it had begun ends at the database without
// it, committed. The rule it registered counts as registered, on the other
// instance too, and comes before the rules registered after it.
TEST_F(Contention, RegistrationOfAPausedInstanceHoldsUpNoOther) {
  locker_->exec("BEGIN");
  locker_->exec("LOCK TABLE rules IN SHARE MODE");
  e2e::Conn toA(a_->port());
  ASSERT_TRUE(toA.Send(post("/api/goods", R"({"match":"kettle","reward":10,"reward_type":"%"})")));
  ASSERT_TRUE(waitUntilBlocked(1, "rules", 10s));
  a_->Signal(SIGSTOP);
  Resume resume{*a_};
  locker_->exec("COMMIT");
  const auto start = Clock::now();

  // A's rule is committed while A stays stopped.
  bool committed = false;
  for (auto deadline = start + 5s; !committed && Clock::now() < deadline;) {
    pg::Reply r = watcher_->exec("SELECT count(*) FROM rules WHERE match = 'kettle'");
    committed = r.ok() && r.rows.Int(0, 0) == 1;
    if (!committed) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(committed) << "the stopped instance's registration never committed";
  api::expectEmpty(
      api::postGoods(b_->port(), R"({"match":"laptop","reward":15,"reward_type":"pt"})"), 200);
  api::expectError(
      api::postGoods(b_->port(), R"({"match":"kettle","reward":1,"reward_type":"pt"})"), 409,
      "mechanic already registered");
  const auto took = Clock::now() - start;
  EXPECT_LT(took, 3s);
  std::printf("B answered two registrations %.3f s after the lock went, A stopped\n",
              std::chrono::duration<double>(took).count());

  a_->Signal(SIGCONT);
  api::expectEmpty(toA.ReadResponse(), 200);
  pg::Reply order = watcher_->exec("SELECT match FROM rules ORDER BY seq");
  ASSERT_EQ(order.rows.size(), 2);
  EXPECT_EQ(order.rows.Bytes(0, 0), "kettle");
  EXPECT_EQ(order.rows.Bytes(1, 0), "laptop");
}

}  // namespace
}  // namespace accrual
