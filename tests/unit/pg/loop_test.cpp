#include "internal/pkg/pg/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/pkg/pg/errors.h"
#include "tests/unit/pg/testdb.h"

namespace accrual::pg {
namespace {

using namespace std::chrono_literals;

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PGTEST_REQUIRE_DATABASE();
    schema_.emplace();
    loop_ = std::make_unique<Loop>(schema_->config(), std::make_shared<Monitor>());
  }

  // Waits until told_ reaches at least n, for a few seconds at most.
  bool ToldAtLeast(int n) {
    for (int i = 0; i < 500 && told_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return told_.load() >= n;
  }

  void Notify() {
    Conn c;
    ASSERT_FALSE(c.Open(schema_->config()));
    ASSERT_TRUE(c.ExecScript(("NOTIFY " + channel_).c_str()).ok());
  }

  std::optional<pgtest::Schema> schema_;
  std::unique_ptr<Loop> loop_;
  // Channels are the whole database's: each test listens on its own.
  const std::string channel_ = "loop_test_" + std::to_string(getpid());
  std::atomic<int> told_{0};
};

// Statements sent without waiting go out in order with those waited for:
// each later one sees what the earlier ones committed.
TEST_F(LoopTest, SentAndWaitedStatementsGoInTheOrderGiven) {
  ASSERT_TRUE(loop_->Exec("CREATE TABLE t (v int)", {}).ok());
  for (int i = 0; i < 100; ++i) loop_->Send("INSERT INTO t VALUES ($1::int)", Params().Int(i), "t");
  Reply r = loop_->Exec("SELECT count(*)::bigint, sum(v)::bigint FROM t", {});
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_FALSE(r.rows.Expect({Column::Bigint, Column::Bigint}));
  EXPECT_EQ(r.rows.Int(0, 0), 100);
  EXPECT_EQ(r.rows.Int(0, 1), 99 * 100 / 2);
}

// Notifications are told as they come, and a connection the server ends is
// made again without any statement waiting: it listens again and tells once,
// since word may have gone by meanwhile.
TEST_F(LoopTest, ListensAcrossALostConnection) {
  loop_->Listen(channel_, [this] { ++told_; });
  ASSERT_TRUE(ToldAtLeast(1));  // connected
  Notify();
  ASSERT_TRUE(ToldAtLeast(2));

  Reply pid = loop_->Exec("SELECT pg_backend_pid()", {});
  const int before = told_.load();
  ASSERT_NO_FATAL_FAILURE(pgtest::EndBackend(schema_->config(), pid));
  ASSERT_TRUE(ToldAtLeast(before + 1));  // connected again, of its own accord
  // Told on the new connection's LISTEN, which goes before anything else.
  Reply again = loop_->Exec("SELECT pg_backend_pid()", {});
  ASSERT_TRUE(again.ok()) << again.err.message();
  EXPECT_NE(again.rows.Int(0, 0), pid.rows.Int(0, 0));
  const int reconnected = told_.load();
  Notify();
  EXPECT_TRUE(ToldAtLeast(reconnected + 1));
}

// Once stopped, statements fail at once instead of waiting for a thread
// that is gone.
TEST_F(LoopTest, StatementsAfterStopFailAtOnce) {
  ASSERT_TRUE(loop_->Exec("SELECT 1", {}).ok());
  loop_->Stop();
  Reply r = loop_->Exec("SELECT 1", {});
  EXPECT_TRUE(r.err.Is(ErrConnection)) << r.err.message();
  loop_->Send("SELECT 1", {}, "nothing");  // dropped, quietly
}

}  // namespace
}  // namespace accrual::pg
