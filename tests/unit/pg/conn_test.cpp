#include "internal/pkg/pg/conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/pg/errors.h"
#include "tests/unit/pg/testdb.h"

namespace accrual::pg {
namespace {

using namespace std::chrono_literals;

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PGTEST_REQUIRE_DATABASE();
    schema_.emplace();
    conn_ = pgtest::Connect(schema_->config());
  }

  Reply MustExec(const char* sql, const Params& p = {}) {
    Reply r = conn_.Exec(sql, p);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.err.message();
    return r;
  }

  std::optional<pgtest::Schema> schema_;
  Conn conn_;
};

// Texts from requests may hold U+0000 and bytes that are not UTF-8; stored as
// bytea they come back unchanged, whether echoed or kept in a table.
TEST_F(ConnTest, BytesComeBackExactly) {
  std::mt19937 rng(5);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::vector<std::string> values = {
      "",
      std::string(1, '\0'),
      std::string("a\0b\0", 4),
      "\xff\xfe",
      "\xc3\x28 lone lead byte",
      "\xed\xa0\x80 surrogate half",
      "plain kettle",
      noise,
  };
  MustExec("CREATE TABLE blobs (i bigint PRIMARY KEY, b bytea NOT NULL)");
  for (std::size_t i = 0; i < values.size(); ++i) {
    Reply echo = MustExec("SELECT $1::bytea, length($1::bytea)", Params().Bytes(values[i]));
    ASSERT_EQ(echo.rows.size(), 1);
    EXPECT_EQ(echo.rows.Bytes(0, 0), values[i]) << i;
    EXPECT_EQ(echo.rows.Int(0, 1), static_cast<std::int64_t>(values[i].size()));
    MustExec("INSERT INTO blobs VALUES ($1, $2)",
             Params().Int(static_cast<std::int64_t>(i)).Bytes(values[i]));
  }
  Reply stored = MustExec("SELECT i, b FROM blobs ORDER BY i");
  ASSERT_EQ(stored.rows.size(), static_cast<int>(values.size()));
  for (int i = 0; i < stored.rows.size(); ++i) {
    EXPECT_EQ(stored.rows.Bytes(i, 1), values[stored.rows.Int(i, 0)]) << i;
  }
}

// Arrays carry any number of rows in one parameter: unnested, every element
// comes back as given and in its place (bytes with U+0000 and invalid UTF-8,
// reals bit for bit); an empty array gives no rows.
TEST_F(ConnTest, ArraysComeBackElementByElement) {
  const std::vector<std::string_view> bytes = {"", std::string_view("a\0b", 3), "\xff\xfe",
                                               "kettle"};
  const std::vector<std::string_view> texts = {"PROCESSED", "", "INVALID", "t"};
  const std::vector<std::int64_t> ints = {0, -1, std::numeric_limits<std::int64_t>::max(), 42};
  const std::vector<float> reals = {-0.0f, std::numeric_limits<float>::denorm_min(), 0.1f,
                                    std::numeric_limits<float>::infinity()};
  Reply r = MustExec(
      "SELECT * FROM unnest($1::bytea[], $2::text[], $3::bigint[], $4::real[]) "
      "WITH ORDINALITY ORDER BY ordinality",
      Params().BytesArray(bytes).TextArray(texts).IntArray(ints).RealArray(reals));
  ASSERT_EQ(r.rows.size(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.rows.Bytes(i, 0), bytes[i]) << i;
    EXPECT_EQ(r.rows.Bytes(i, 1), texts[i]) << i;
    EXPECT_EQ(r.rows.Int(i, 2), ints[i]) << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.rows.Real(i, 3)),
              std::bit_cast<std::uint32_t>(reals[i]))
        << i;
  }
  Reply none = MustExec("SELECT count(*) FROM unnest($1::bigint[])",
                        Params().IntArray(std::vector<std::int64_t>{}));
  EXPECT_EQ(none.rows.Int(0, 0), 0);
}

// A real column keeps every bit of a 32-bit float: signed zeros, subnormals,
// the extremes and infinities included.
TEST_F(ConnTest, RealsKeepEveryBit) {
  using L = std::numeric_limits<float>;
  const float values[] = {0.1f,
                          -0.0f,
                          0.0f,
                          L::denorm_min(),
                          -L::denorm_min(),
                          std::bit_cast<float>(0x007fffffu),  // largest subnormal
                          L::min(),
                          L::max(),
                          L::lowest(),
                          L::infinity(),
                          -L::infinity(),
                          16777217.0f,
                          1.0f / 3.0f,
                          123456.789f};
  MustExec("CREATE TABLE reals (i bigint PRIMARY KEY, r real NOT NULL)");
  for (std::size_t i = 0; i < std::size(values); ++i) {
    Reply echo = MustExec("SELECT $1::real", Params().Real(values[i]));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(echo.rows.Real(0, 0)),
              std::bit_cast<std::uint32_t>(values[i]))
        << values[i];
    MustExec("INSERT INTO reals VALUES ($1, $2)",
             Params().Int(static_cast<std::int64_t>(i)).Real(values[i]));
  }
  Reply stored = MustExec("SELECT i, r FROM reals ORDER BY i");
  ASSERT_EQ(stored.rows.size(), static_cast<int>(std::size(values)));
  for (int i = 0; i < stored.rows.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(stored.rows.Real(i, 1)),
              std::bit_cast<std::uint32_t>(values[stored.rows.Int(i, 0)]))
        << i;
  }
}

TEST_F(ConnTest, ServerErrorsCarryTheirCode) {
  MustExec("CREATE TABLE keys (k bytea PRIMARY KEY)");
  MustExec("INSERT INTO keys VALUES ($1)", Params().Bytes("kettle"));

  Reply dup = conn_.Exec("INSERT INTO keys VALUES ($1)", Params().Bytes("kettle"));
  EXPECT_FALSE(dup.ok());
  EXPECT_TRUE(dup.Is(kUniqueViolation));
  EXPECT_FALSE(dup.err.Is(ErrConnection));
  EXPECT_NE(dup.err.message().find("duplicate key"), std::string::npos) << dup.err.message();

  Reply bad = conn_.Exec("SELEC 1");
  EXPECT_EQ(bad.sqlstate, "42601");  // syntax error
  EXPECT_FALSE(bad.err.Is(ErrConnection));
  EXPECT_TRUE(conn_.Healthy());  // a refused statement leaves the connection usable
  EXPECT_TRUE(MustExec("SELECT 1").rows.size() == 1);
}

// A statement sent is answered by the Take that follows, while the caller
// works in between; the connection then serves the next statement as usual.
// A Take with nothing sent, or after a send that could not go, fails.
TEST_F(ConnTest, SentStatementsAreAnsweredByTheirTake) {
  conn_.Send("SELECT $1::bigint * 2, pg_sleep(0.05)", Params().Int(21));
  const auto sent = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(60ms);  // the server works meanwhile
  Reply r = conn_.Take();
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  ASSERT_EQ(r.rows.size(), 1);
  EXPECT_EQ(r.rows.Int(0, 0), 42);
  EXPECT_EQ(MustExec("SELECT 7").rows.Int(0, 0), 7);

  EXPECT_FALSE(conn_.Take().ok());

  conn_.Send("SELEC 1");
  EXPECT_EQ(conn_.Take().sqlstate, "42601");
  EXPECT_TRUE(conn_.Healthy());

  Conn closed;
  closed.Send("SELECT 1");
  EXPECT_TRUE(closed.Take().err.Is(ErrConnection));
}

// An answer is read only after its shape is checked: each way it can differ
// from what the reader expects is an error naming the column.
TEST_F(ConnTest, AnswersOfAnotherShapeAreRefused) {
  const std::initializer_list<Column> rule = {Column::Bigint, Column::Bytea, Column::Real,
                                              Column::Text};
  struct Case {
    const char* sql;
    const char* error;  // empty when the shape is right
  };
  const Case cases[] = {
      {"SELECT 1::bigint, '\\x00'::bytea, 1.5::real, 'pt'::text", ""},
      {"SELECT 1::bigint, ''::bytea, 1.5::real, ''::text FROM generate_series(1, 3)", ""},
      {"SELECT 1::bigint, ''::bytea, 1.5::real, ''::text WHERE false", ""},
      {"SELECT 1::bigint, ''::bytea, 1.5::real", "the answer has 3 columns, not 4"},
      {"SELECT 1::integer, ''::bytea, 1.5::real, ''::text",
       "column 1 of the answer is of type 23, not bigint"},
      {"SELECT 1::bigint, ''::bytea, 1.5::double precision, ''::text",
       "column 3 of the answer is of type 701, not real"},
      {"SELECT 1::bigint, ''::bytea, v, ''::text FROM (VALUES (1::real), (NULL)) AS t(v)",
       "column 3 of the answer is NULL in row 2"},
      {"SELECT 1::bigint, NULL::bytea, 1.5::real, ''::text",
       "column 2 of the answer is NULL in row 1"},
  };
  for (const Case& c : cases) {
    Reply r = MustExec(c.sql);
    errs::Error err = r.rows.Expect(rule);
    EXPECT_EQ(err.message(), c.error) << c.sql;
  }
  EXPECT_FALSE(Rows().Expect(rule).ok());
}

// An accessor reads a value of its own kind only: a NULL, another type or a
// place outside the answer throws, naming the column, rather than reading
// garbage or a made-up 0.
TEST_F(ConnTest, AccessorsRefuseValuesOfAnotherKind) {
  Reply r = MustExec(
      "SELECT NULL::bigint, 'x'::text, 7::integer, 1.5::double precision, true, 2::smallint");
  EXPECT_EQ(r.rows.Int(0, 2), 7);
  EXPECT_EQ(r.rows.Int(0, 5), 2);
  EXPECT_TRUE(r.rows.Bool(0, 4));
  EXPECT_EQ(r.rows.Bytes(0, 1), "x");
  struct Case {
    const char* what;
    std::function<void()> read;
    const char* error;
  };
  const Case cases[] = {
      {"NULL as Int", [&] { r.rows.Int(0, 0); }, "column 1 of the answer is NULL in row 1"},
      {"NULL as Bytes", [&] { r.rows.Bytes(0, 0); }, "column 1 of the answer is NULL in row 1"},
      {"text as Int", [&] { r.rows.Int(0, 1); },
       "column 2 of the answer is of type 25, not bigint in row 1"},
      {"integer as Real", [&] { r.rows.Real(0, 2); },
       "column 3 of the answer is of type 23, not real in row 1"},
      {"double as Real", [&] { r.rows.Real(0, 3); },
       "column 4 of the answer is of type 701, not real in row 1"},
      {"integer as Bool", [&] { r.rows.Bool(0, 2); },
       "column 3 of the answer is of type 23, not boolean in row 1"},
      {"past the last row", [&] { r.rows.Int(1, 2); },
       "column 3 of the answer is not there in row 2"},
      {"past the last column", [&] { r.rows.Bytes(0, 6); },
       "column 7 of the answer is not there in row 1"},
  };
  for (const Case& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.what << " was read";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
  }
}

TEST_F(ConnTest, TransactionsCommitOrRollBackWhole) {
  MustExec("CREATE TABLE items (k bigint PRIMARY KEY)");
  errs::Error err = InTransaction(conn_, [](Conn& c) {
    c.Exec("INSERT INTO items VALUES (1)");
    return errs::Error::New("changed my mind");
  });
  EXPECT_EQ(err.message(), "changed my mind");

  // A statement failing inside is not committed as if nothing happened.
  err = InTransaction(conn_, [](Conn& c) {
    c.Exec("INSERT INTO items VALUES (2)");
    c.Exec("INSERT INTO items VALUES (2)");  // unique violation, ignored by mistake
    return errs::Error();
  });
  EXPECT_FALSE(err.ok());

  err = InTransaction(conn_, [](Conn& c) { return c.Exec("INSERT INTO items VALUES (3)").err; });
  EXPECT_TRUE(err.ok()) << err.message();
  Reply left = MustExec("SELECT k FROM items");
  ASSERT_EQ(left.rows.size(), 1);
  EXPECT_EQ(left.rows.Int(0, 0), 3);
}

// A connection the server ended stays broken: statements fail at once as
// database trouble, never silently run on a fresh connection.
TEST_F(ConnTest, AConnectionTheServerEndedFailsAsUnavailable) {
  const int pid = conn_.BackendPid();
  ASSERT_NE(pid, 0);
  Conn admin = pgtest::Connect(schema_->config());
  // Waits until the server process has gone.
  Reply killed = admin.Exec("SELECT pg_terminate_backend($1::integer, 10000)", Params().Int(pid));
  ASSERT_TRUE(killed.ok()) << killed.err.message();
  ASSERT_TRUE(killed.rows.Bool(0, 0));

  EXPECT_FALSE(conn_.CheckAlive());
  Reply r = conn_.Exec("SELECT 1");
  EXPECT_TRUE(r.err.Is(ErrConnection)) << r.err.message();
  EXPECT_TRUE(r.sqlstate.empty());
  EXPECT_TRUE(conn_.Exec("SELECT 1").err.Is(ErrConnection));

  ASSERT_TRUE(conn_.Open(schema_->config()).ok());
  EXPECT_NE(conn_.BackendPid(), pid);
  EXPECT_TRUE(conn_.Exec("SELECT 1").ok());
}

TEST(Connect, RefusedAttemptsFailAsUnavailable) {
  Conn c;
  EXPECT_TRUE(c.Exec("SELECT 1").err.Is(ErrConnection));  // never opened
  errs::Error err = c.Open(pgtest::Unreachable());
  EXPECT_TRUE(err.Is(ErrConnection)) << err.message();
  EXPECT_FALSE(c.Healthy());
  EXPECT_TRUE(c.Exec("SELECT 1").err.Is(ErrConnection));

  Config garbled;
  garbled.conninfo = "host=127.0.0.1 port=notaport";
  EXPECT_TRUE(c.Open(garbled).Is(ErrConnection));
}

// A server that accepts the TCP connection and then says nothing: the attempt
// ends at the configured give-up time instead of hanging.
TEST(Connect, GivesUpOnASilentServer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(fd, 4), 0);  // never accepted: the kernel completes the handshake alone
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Config config;
  config.conninfo = "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) +
                    " user=nobody dbname=none sslmode=disable";
  config.connectTimeout = 200ms;
  Conn c;
  errs::Error err = c.Open(config);
  EXPECT_TRUE(err.Is(ErrConnection));
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  close(fd);
}

// Each session carries the server's bounds on a statement, a wait for a
// lock and a transaction left idle; work that may rightly take long runs
// without them, and they come back after it.
TEST_F(ConnTest, SessionsCarryTheirLimitsAndGoWithoutThemOnlyWhenAsked) {
  struct Setting {
    const char* name;
    const char* bounded;
  };
  const Setting settings[] = {
      {"statement_timeout", "5s"},
      {"lock_timeout", "4s"},
      {"idle_in_transaction_session_timeout", "2s"},
  };
  auto show = [](Conn& c, const char* name) {
    Reply r = c.Exec("SELECT current_setting($1)", Params().Text(name));
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.ok() ? std::string(r.rows.Bytes(0, 0)) : std::string();
  };
  for (const Setting& s : settings) EXPECT_EQ(show(conn_, s.name), s.bounded) << s.name;
  errs::Error err = WithoutLimits(conn_, [&](Conn& c) -> errs::Error {
    for (const Setting& s : settings) EXPECT_EQ(show(c, s.name), "0") << s.name;
    EXPECT_EQ(c.limits().reply.count(), 0);
    return {};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  for (const Setting& s : settings) EXPECT_EQ(show(conn_, s.name), s.bounded) << s.name;
  EXPECT_EQ(conn_.limits().reply, Limits{}.reply);
}

// The server ends a statement that runs past its bound, and a wait for a lock
// past its own, with their codes; the connection goes on.
TEST_F(ConnTest, TheServerEndsLongStatementsAndLockWaits) {
  Limits tight;
  tight.statement = 300ms;
  tight.lock = 200ms;
  ASSERT_TRUE(conn_.SetLimits(tight).ok());
  MustExec("CREATE TABLE held (i bigint)");
  Conn holder = pgtest::Connect(schema_->config());
  ASSERT_TRUE(holder.Exec("BEGIN").ok());
  ASSERT_TRUE(holder.Exec("LOCK TABLE held IN ACCESS EXCLUSIVE MODE").ok());

  struct Case {
    const char* sql;
    std::string_view code;
  };
  const Case cases[] = {
      {"SELECT pg_sleep(10)", kQueryCanceled},
      {"SELECT count(*) FROM held", "55P03"},  // lock_not_available
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    Reply r = conn_.Exec(c.sql);
    EXPECT_TRUE(r.Is(c.code)) << c.sql << ": " << r.sqlstate << " " << r.err.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.sql;
    EXPECT_TRUE(conn_.Healthy()) << c.sql;
  }
  ASSERT_TRUE(holder.Exec("ROLLBACK").ok());
  MustExec("SELECT count(*) FROM held");
}

// A server that stops answering (a stopped server process; a network that
// drops everything while the connection looks open) can cancel nothing: the
// connection gives it up at its reply limit, as database trouble, and the
// thread is free again.
TEST_F(ConnTest, AServerThatStaysSilentIsGivenUpAtTheReplyLimit) {
  Limits limits;
  limits.reply = 300ms;
  ASSERT_TRUE(conn_.SetLimits(limits).ok());
  const int pid = conn_.BackendPid();
  ASSERT_NE(pid, 0);
  if (::kill(pid, SIGSTOP) != 0) GTEST_SKIP() << "cannot stop the server's processes here";
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};

  const auto start = std::chrono::steady_clock::now();
  Reply r = conn_.Exec("SELECT 1");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.err.Is(ErrConnection)) << r.err.message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(conn_.Healthy());
  EXPECT_TRUE(conn_.Exec("SELECT 1").err.Is(ErrConnection));  // at once, not again after a wait
}

}  // namespace
}  // namespace accrual::pg
