#include "internal/pkg/pg/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "internal/pkg/pg/errors.h"
#include "tests/unit/pg/log_capture.h"
#include "tests/unit/pg/testdb.h"

namespace accrual::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Work must be a named function object: one written inside the co_await
// expression does not compile (g++ 12 would destroy it twice).
struct Named {
  int operator()(Conn&) const { return 0; }
};
template <typename P>
concept TakesNamedWork = requires(P& pool, const Named& work) {
  pool.Run(work);
};
template <typename P>
concept TakesTemporaryWork = requires(P& pool) {
  pool.Run(Named{});
};
static_assert(TakesNamedWork<Pool>);
static_assert(!TakesTemporaryWork<Pool>);

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PGTEST_REQUIRE_DATABASE();
    schema_.emplace();
  }
  std::optional<pgtest::Schema> schema_;
};

// The work runs on a pool thread while the awaiting coroutine's thread goes on
// serving others, and the coroutine resumes on its own executor.
TEST_F(PoolTest, AwaitedWorkRunsElsewhereAndResumesOnTheCallersThread) {
  Pool pool(schema_->config(), 2);
  asio::io_context io(1);
  const std::thread::id ioThread = std::this_thread::get_id();
  std::promise<void> served;
  std::shared_future<void> servedSeen = served.get_future().share();
  bool waiterDone = false;
  std::set<int> backends;
  int finished = 0;

  // This work holds a pool thread until the I/O thread has run something
  // else, which it could not if the submission blocked it.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto wait = [servedSeen](Conn&) {
          return std::pair{servedSeen.wait_for(30s) == std::future_status::ready,
                           std::this_thread::get_id()};
        };
        auto [released, where] = co_await pool.Run(wait);
        EXPECT_TRUE(released);
        EXPECT_NE(where, ioThread);
        EXPECT_EQ(std::this_thread::get_id(), ioThread);
        waiterDone = true;
      },
      asio::detached);
  asio::post(io, [&] { served.set_value(); });

  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto twice = [i](Conn& c) { return c.Exec("SELECT $1::bigint * 2", Params().Int(i)); };
          Reply r = co_await pool.Run(twice);
          EXPECT_EQ(std::this_thread::get_id(), ioThread);
          EXPECT_TRUE(r.ok()) << r.err.message();
          if (r.ok()) {
            EXPECT_EQ(r.rows.Int(0, 0), 2 * i);
          }
          auto pid = [](Conn& c) { return c.BackendPid(); };
          backends.insert(co_await pool.Run(pid));
          ++finished;
        },
        asio::detached);
  }
  io.run();
  EXPECT_TRUE(waiterDone);
  EXPECT_EQ(finished, 20);
  EXPECT_LE(backends.size(), 2u);  // one connection per pool thread, kept between works
  EXPECT_FALSE(backends.count(0));
}

TEST_F(PoolTest, ReconnectsAfterTheServerEndedItsConnection) {
  pgtest::LogCapture log;
  Pool pool(schema_->config(), 1);
  ASSERT_TRUE(pool.Ping().ok());
  const int first = pool.Call([](Conn& c) { return c.BackendPid(); });

  // Ended while idle: found before the next work, which gets a new connection.
  Conn admin = pgtest::Connect(schema_->config());
  ASSERT_TRUE(
      admin.Exec("SELECT pg_terminate_backend($1::integer, 10000)", Params().Int(first)).ok());
  Reply r = pool.Call([](Conn& c) { return c.Exec("SELECT pg_backend_pid()"); });
  ASSERT_TRUE(r.ok()) << r.err.message();
  const int second = static_cast<int>(r.rows.Int(0, 0));
  EXPECT_NE(second, first);

  // Ended during the work: that work fails as unavailable, the next succeeds.
  Reply self =
      pool.Call([](Conn& c) { return c.Exec("SELECT pg_terminate_backend(pg_backend_pid())"); });
  EXPECT_TRUE(self.err.Is(ErrConnection)) << self.err.message();
  const int third = pool.Call([](Conn& c) { return c.BackendPid(); });
  EXPECT_NE(third, 0);
  EXPECT_NE(third, second);

  EXPECT_EQ(log.Count("database unavailable"), 2);
  EXPECT_EQ(log.Count("database available again"), 2);
  EXPECT_GE(log.Count("database connected"), 3);  // at debug level
}

// While the database cannot be reached, work fails at once as unavailable;
// the trouble is logged once, not once per work.
TEST(Pool, UnreachableDatabaseFailsWorkAsUnavailable) {
  pgtest::LogCapture log;
  Pool pool(pgtest::Unreachable(), 2);
  errs::Error err = pool.Ping();
  EXPECT_TRUE(err.Is(ErrConnection)) << err.message();
  for (int i = 0; i < 10; ++i) {
    Reply r = pool.Call([](Conn& c) { return c.Exec("SELECT 1"); });
    EXPECT_TRUE(r.err.Is(ErrConnection)) << r.err.message();
  }
  EXPECT_TRUE(pool.health().Troubled());
  EXPECT_EQ(log.Count("database unavailable"), 1);
}

// A coroutine waits for work only as long as its waiter lets it: it goes on
// at the deadline or on a cancel, without the work's result, and work whose
// waiter gave up before a thread was free is never run. The wait in vain is
// database trouble, logged once however many requests meet it; an answer
// ends it.
TEST_F(PoolTest, AwaitEndsAtItsDeadlineOrOnCancelAndDropsWorkNobodyWaitsFor) {
  pgtest::LogCapture log;
  Pool pool(schema_->config(), 1);
  ASSERT_TRUE(pool.Ping().ok());
  asio::io_context io(1);

  // The only thread is held until the waits below have given up.
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  auto hold = [&holding, released](Conn&) {
    holding.set_value();
    return released.wait_for(30s) == std::future_status::ready;
  };
  std::future<bool> held = std::async(std::launch::async, [&] { return pool.Call(hold); });
  holding.get_future().wait();

  std::atomic<int> ran{0};
  auto count = [&ran](Conn& c) {
    ++ran;
    return c.Exec("SELECT 7").ok();
  };
  struct Outcome {
    std::optional<bool> result;
    std::chrono::steady_clock::duration took{};
  };
  Outcome late, cancelled, served;
  const std::uint64_t mark = pool.health().Mark();
  auto await = [&](std::shared_ptr<Waiter> w, Outcome& out) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    out.result = co_await pool.Await(count, w);
    out.took = std::chrono::steady_clock::now() - start;
    if (!out.result) pool.Overdue(mark, ErrConnection);
  };
  const auto now = std::chrono::steady_clock::now();
  auto deadline = std::make_shared<Waiter>(io.get_executor(), now + 200ms);
  auto cancel = std::make_shared<Waiter>(io.get_executor(), now + 30s);
  asio::co_spawn(io, await(deadline, late), asio::detached);
  asio::co_spawn(io, await(cancel, cancelled), asio::detached);
  cancel->Cancel();
  // Runs until both gave up; their work still waits for the thread.
  io.run_for(1s);
  EXPECT_FALSE(late.result.has_value());
  EXPECT_GE(late.took, 150ms);
  EXPECT_LT(late.took, 1s);
  EXPECT_FALSE(cancelled.result.has_value());
  EXPECT_LT(cancelled.took, 150ms);
  EXPECT_TRUE(deadline->Abandoned() && cancel->Abandoned());
  EXPECT_TRUE(pool.health().Troubled());

  release.set_value();
  ASSERT_TRUE(held.get());
  io.restart();
  auto patient =
      std::make_shared<Waiter>(io.get_executor(), std::chrono::steady_clock::now() + 30s);
  asio::co_spawn(io, await(patient, served), asio::detached);
  io.run();
  ASSERT_TRUE(served.result.has_value());
  EXPECT_TRUE(*served.result);
  EXPECT_EQ(ran.load(), 1);  // only the work somebody still waited for
  EXPECT_FALSE(pool.health().Troubled());
  EXPECT_EQ(log.Count("database unavailable"), 1);
  EXPECT_EQ(log.Count("database available again"), 1);
}

}  // namespace
}  // namespace accrual::pg
