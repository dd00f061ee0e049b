#include "internal/pkg/pg/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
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
  // A coroutine elsewhere that would hop onto the loop is answered at once
  // on its own thread instead of waiting for a thread that is gone. (The
  // coroutines take what they use as parameters, which their frames keep:
  // a lambda's captures go with the lambda, before the coroutine is done.)
  EXPECT_FALSE(loop_->Spawn([]() -> boost::asio::awaitable<void> { co_return; }()));
  boost::asio::io_context elsewhere;
  auto hopped = boost::asio::co_spawn(
      elsewhere,
      [](Loop* loop) -> boost::asio::awaitable<int> {
        boost::asio::awaitable<int> work = []() -> boost::asio::awaitable<int> { co_return 1; }();
        int refused = -1;
        co_return co_await loop->Hop(work, refused);
      }(loop_.get()),
      boost::asio::use_future);
  elsewhere.run();
  EXPECT_EQ(hopped.get(), -1);
  loop_->Stop();  // again: nothing more to do
}

// Work hopped onto the loop runs on its thread and comes back with its
// result to the caller's.
TEST_F(LoopTest, HoppedWorkRunsOnTheLoopAndComesBack) {
  boost::asio::io_context elsewhere;
  auto hopped = boost::asio::co_spawn(
      elsewhere,
      [](Loop* loop, std::thread::id caller) -> boost::asio::awaitable<bool> {
        boost::asio::awaitable<bool> work =
            [](std::thread::id caller) -> boost::asio::awaitable<bool> {
          co_return std::this_thread::get_id() != caller;
        }(caller);
        bool refused = false;
        const bool elsewhereThanTheCaller = co_await loop->Hop(work, refused);
        co_return elsewhereThanTheCaller&& std::this_thread::get_id() == caller;
      }(loop_.get(), std::this_thread::get_id()),
      boost::asio::use_future);
  elsewhere.run();  // returns only once the answer is back
  EXPECT_TRUE(hopped.get());
}

}  // namespace
}  // namespace accrual::pg
