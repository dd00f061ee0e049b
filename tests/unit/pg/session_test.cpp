#include "internal/pkg/pg/session.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/pg/errors.h"
#include "tests/unit/pg/testdb.h"

namespace accrual::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = Session::Clock;

// A session on a context run by a thread of its own, as an I/O thread runs
// one; statements are given from that thread.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PGTEST_REQUIRE_DATABASE();
    schema_.emplace();
  }
  void TearDown() override {
    if (session_) session_->Stop();
    work_.reset();
    if (thread_.joinable()) thread_.join();
    session_.reset();
  }

  void Start(Config config) {
    session_ = std::make_unique<Session>(io_, config, monitor_);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Gives sql on the session's thread and waits for its reply.
  std::future<Reply> Exec(const char* sql, Params params = {},
                          Clock::duration within = std::chrono::seconds(10),
                          asio::cancellation_slot slot = {}) {
    return asio::co_spawn(
        io_,
        [this, sql, params = std::move(params), within, slot]() -> asio::awaitable<Reply> {
          co_return co_await session_->AsyncExec(
              sql, params, Clock::now() + within,
              asio::bind_cancellation_slot(slot, asio::use_awaitable));
        },
        asio::use_future);
  }

  // The first reply of run() that succeeds, tried for a second while the
  // session's connection, lost, is made again; none when it never is.
  // Meanwhile run() may only fail with ErrConnection.
  template <typename Run>
  std::optional<Reply> OnceBack(Run run) {
    for (int i = 0; i < 50; ++i) {
      Reply r = run();
      if (r.ok()) return r;
      EXPECT_TRUE(r.err.Is(ErrConnection)) << r.err.message();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::optional<pgtest::Schema> schema_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::shared_ptr<Monitor> monitor_ = std::make_shared<Monitor>();
  std::unique_ptr<Session> session_;
  std::thread thread_;
};

// Statements given together go out without waiting for each other and are
// answered in order, each its own transaction: a failure answers its own
// caller and leaves the next untouched.
TEST_F(SessionTest, PipelinedStatementsAreAnsweredInOrderEachOnItsOwn) {
  Start(schema_->config());
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 50; ++i) {
    const char* sql = i == 20 ? "SELECT 1 / ($1::int - $1::int)" : "SELECT $1::int * 2";
    replies.push_back(Exec(sql, Params().Int(i)));
  }
  for (int i = 0; i < 50; ++i) {
    Reply r = replies[i].get();
    if (i == 20) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.sqlstate, "22012");  // division by zero
      continue;
    }
    ASSERT_TRUE(r.ok()) << i << ": " << r.err.message();
    ASSERT_FALSE(r.rows.Expect({Column::Integer}));
    EXPECT_EQ(r.rows.Int(0, 0), 2 * i);
  }
  // The session's limits were set on the server as it connected.
  Reply limit = Exec("SHOW statement_timeout").get();
  ASSERT_TRUE(limit.ok()) << limit.err.message();
  EXPECT_EQ(limit.rows.Bytes(0, 0), "5s");
}

// Statements given before the connection is up wait for it with copies of
// their values: the caller's own may change or go meanwhile.
TEST_F(SessionTest, StatementsGivenWhileConnectingKeepTheirValues) {
  Start(schema_->config());
  std::string text = "as given";
  auto reply = asio::co_spawn(
      io_,
      [this, &text]() -> asio::awaitable<Reply> {
        co_return co_await session_->AsyncExec("SELECT $1::text", Params().Text(text),
                                               Clock::now() + 10s, asio::use_awaitable);
      },
      asio::use_future);
  // The statement is in line once the coroutine has run up to its wait.
  asio::post(io_, asio::use_future).get();
  text.assign(64, 'x');
  Reply r = reply.get();
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.rows.Bytes(0, 0), "as given");
}

// A caller stops waiting at its deadline, or when its slot is cancelled,
// and is told so at once; the statements behind it are still answered.
TEST_F(SessionTest, ACallerStopsWaitingAtItsDeadlineOrOnCancel) {
  Start(schema_->config());
  // Each statement sleeps far longer than its caller waits.
  auto slow = Exec("SELECT pg_sleep(2)", {}, 100ms);
  asio::cancellation_signal cancel;
  auto cancelled = Exec("SELECT pg_sleep(2)", {}, std::chrono::seconds(10), cancel.slot());
  auto after = Exec("SELECT 7");
  const auto start = Clock::now();
  Reply r = slow.get();
  EXPECT_TRUE(r.err.Is(ErrStoppedWaiting)) << r.err.message();
  EXPECT_LT(Clock::now() - start, 1500ms);
  asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  r = cancelled.get();
  EXPECT_TRUE(r.err.Is(ErrStoppedWaiting)) << r.err.message();
  EXPECT_LT(Clock::now() - start, 3500ms);
  r = after.get();
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.rows.Int(0, 0), 7);
}

// A server that stays silent past the reply limit is given up: every
// statement waiting fails with ErrConnection, and the next one gets a fresh
// connection.
TEST_F(SessionTest, ASilentServerIsGivenUpAndTheNextStatementReconnects) {
  Config config = schema_->config();
  config.limits.reply = 300ms;
  Start(config);
  Reply pid = Exec("SELECT pg_backend_pid()").get();
  ASSERT_TRUE(pid.ok()) << pid.err.message();
  auto stuck = Exec("SELECT pg_sleep(3)");
  auto behind = Exec("SELECT 1");
  Reply r = stuck.get();
  EXPECT_TRUE(r.err.Is(ErrConnection)) << r.err.message();
  EXPECT_FALSE(r.err.Is(ErrStoppedWaiting));
  EXPECT_TRUE(behind.get().err.Is(ErrConnection));
  Reply again = Exec("SELECT pg_backend_pid()").get();
  ASSERT_TRUE(again.ok()) << again.err.message();
  EXPECT_NE(again.rows.Int(0, 0), pid.rows.Int(0, 0));
}

// A connection the server ends (a restart, an administrator) fails what
// waits on it; the session connects again for the next statement.
TEST_F(SessionTest, AConnectionTheServerEndsIsReplaced) {
  Start(schema_->config());
  Reply pid = Exec("SELECT pg_backend_pid()").get();
  ASSERT_NO_FATAL_FAILURE(pgtest::EndBackend(schema_->config(), pid));
  // The first statement may meet the dead connection; one soon after gets a
  // fresh one.
  std::optional<Reply> fresh = OnceBack([this] { return Exec("SELECT pg_backend_pid()").get(); });
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->rows.Int(0, 0), pid.rows.Int(0, 0));
}

// A statement run as prepared is prepared on each connection on its first
// run, in the same round trip; a preparation that fails is the run's failure
// and is tried again by the next run, and a new connection prepares anew.
TEST_F(SessionTest, PreparedStatementsArePreparedOncePerConnectionAndAfterAFailure) {
  Start(schema_->config());
  static constexpr const char* kCount = "SELECT count(*)::bigint + $1::bigint FROM t";
  // Given together: the first preparation fails (no table yet), the second
  // goes through, and a name once given is never given again.
  static constexpr const char* kOne = "SELECT $1::bigint";
  auto prepared = [this](const char* sql, std::int64_t v) {
    return asio::co_spawn(
        io_,
        [this, sql, v]() -> asio::awaitable<Reply> {
          co_return co_await session_->AsyncExecPrepared(sql, Params().Int(v), Clock::now() + 10s,
                                                         asio::use_awaitable);
        },
        asio::use_future);
  };
  auto count = [&prepared](std::int64_t plus) { return prepared(kCount, plus).get(); };
  auto missingLater = prepared(kCount, 0);
  auto oneLater = prepared(kOne, 5);
  Reply missing = missingLater.get();
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.sqlstate, "42P01");  // undefined table
  Reply one = oneLater.get();
  ASSERT_TRUE(one.ok()) << one.err.message();
  EXPECT_EQ(one.rows.Int(0, 0), 5);
  ASSERT_TRUE(Exec("CREATE TABLE t (v int)").get().ok());
  for (std::int64_t i = 0; i < 3; ++i) {
    Reply r = count(i);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.rows.Int(0, 0), i);
  }
  Reply kept = Exec("SELECT count(*)::bigint FROM pg_prepared_statements").get();
  ASSERT_TRUE(kept.ok()) << kept.err.message();
  EXPECT_EQ(kept.rows.Int(0, 0), 2);

  ASSERT_NO_FATAL_FAILURE(
      pgtest::EndBackend(schema_->config(), Exec("SELECT pg_backend_pid()").get()));
  std::optional<Reply> fresh = OnceBack([&count] { return count(7); });
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->rows.Int(0, 0), 7);
}

// A server found on the second host of a list, after the first refused, is
// connected to: libpq closes the first socket and opens the next, often
// under the same number, and the session watches the new one.
TEST_F(SessionTest, AServerBehindARefusingHostIsConnectedTo) {
  std::optional<Config> config = pgtest::BehindARefusingHost(schema_->config());
  if (!config) GTEST_SKIP() << "the test database is not named by a single host";
  config->connectTimeout = 3s;
  Start(*config);
  for (int i = 0; i < 3; ++i) {
    Reply r = Exec("SELECT 1").get();
    ASSERT_TRUE(r.ok()) << r.err.message();
  }
}

// A host given by name is looked up before the connection starts, and the
// connection made to its addresses.
TEST_F(SessionTest, AServerNamedByItsHostNameIsConnectedTo) {
  Config config = schema_->config();
  const auto server = pgtest::HostAndPort(config);
  if (!server || server->first != "127.0.0.1") {
    GTEST_SKIP() << "the test database is not on 127.0.0.1";
  }
  config.overrides.emplace_back("host", "localhost");
  config.overrides.emplace_back("port", server->second);
  config.connectTimeout = 3s;
  Start(config);
  Reply r = Exec("SELECT 1").get();
  ASSERT_TRUE(r.ok()) << r.err.message();
}

// A name that cannot be looked up fails the statements waiting, saying so.
TEST_F(SessionTest, AHostNameThatIsNotFoundFailsStatements) {
  Config config = schema_->config();
  config.overrides.emplace_back("host", "accrual-test.invalid");
  config.connectTimeout = 3s;
  Start(config);
  Reply r = Exec("SELECT 1").get();
  EXPECT_TRUE(r.err.Is(ErrConnection)) << r.err.message();
  EXPECT_NE(r.err.message().find("\"accrual-test.invalid\""), std::string::npos) << r.err.message();
}

// Without a database, statements fail with ErrConnection rather than wait.
TEST_F(SessionTest, AnUnreachableDatabaseFailsStatements) {
  Config config = pgtest::Unreachable();
  config.connectTimeout = 1s;
  Start(config);
  for (int i = 0; i < 3; ++i) {
    Reply r = Exec("SELECT 1").get();
    EXPECT_TRUE(r.err.Is(ErrConnection)) << r.err.message();
  }
}

}  // namespace
}  // namespace accrual::pg
