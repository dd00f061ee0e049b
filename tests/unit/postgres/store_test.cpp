#include "internal/store/accruals/postgres/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/pg/errors.h"
#include "internal/pkg/pg/refusal.h"
#include "internal/store/accruals/errors.h"
#include "internal/store/migrations/locks.h"
#include "tests/unit/pg/testdb.h"
#include "tests/unit/postgres/failing_inserts.h"
#include "tests/unit/postgres/rule_database.h"

namespace accrual::accruals::postgres {
namespace {

using accruals::Mechanic;
using RulePtr = std::shared_ptr<const Mechanic>;

RulePtr Rule(std::string match, float reward = 10, std::string type = "%") {
  return std::make_shared<const Mechanic>(Mechanic{std::move(match), reward, std::move(type)});
}

// "<w:i>", which never occurs inside another such text.
std::string Tag(int w, int i) {
  std::string s(1, '<');
  s += std::to_string(w);
  s += ':';
  s += std::to_string(i);
  s += '>';
  return s;
}

RulePtr Lookup(Store& store, std::string_view description) {
  auto [rule, err] = store.MatchMechanic(context::Context(), description);
  EXPECT_TRUE(err.ok()) << err.message();
  return rule;
}

class PostgresStore : public ::testing::Test {
 protected:
  void SetUp() override {
    PGTEST_REQUIRE_DATABASE();
    db_.emplace();
  }
  std::optional<pgtest::RuleDatabase> db_;
  context::Context ctx;
};

// Two instances on one database: a rule registered on one is a duplicate on
// the other at once, and found there, with every bit of its reward, once the
// other has caught up.
TEST_F(PostgresStore, InstancesShareTheirRules) {
  auto a = db_->OpenStore(), b = db_->OpenStore();
  const float tiny = std::numeric_limits<float>::denorm_min();
  ASSERT_TRUE(a->RegisterMechanic(ctx, Rule("kettle", 0.1f, "%")).ok());
  ASSERT_TRUE(a->RegisterMechanic(ctx, Rule(std::string("mug\0\xff", 5), tiny, "pt")).ok());

  errs::Error dup = b->RegisterMechanic(ctx, Rule("kettle", 5, "pt"));
  EXPECT_TRUE(dup.Is(accruals::ErrDuplicate));
  EXPECT_EQ(dup.message(), "match already registered: duplicate");

  ASSERT_TRUE(b->Refresh().ok());
  RulePtr kettle = Lookup(*b, "electric kettle");
  ASSERT_NE(kettle, nullptr);
  EXPECT_EQ(kettle->Match, "kettle");
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kettle->Reward), std::bit_cast<std::uint32_t>(0.1f));
  EXPECT_EQ(kettle->RewardType, "%");
  RulePtr mug = Lookup(*b, std::string("a mug\0\xff!", 7));
  ASSERT_NE(mug, nullptr);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(mug->Reward), std::bit_cast<std::uint32_t>(tiny));
  EXPECT_EQ(mug->RewardType, "pt");

  // The other way round, and a third instance opened now loads them all.
  ASSERT_TRUE(b->RegisterMechanic(ctx, Rule("teapot", 3, "pt")).ok());
  ASSERT_TRUE(a->Refresh().ok());
  EXPECT_NE(Lookup(*a, "teapot"), nullptr);
  auto c = db_->OpenStore();
  for (const char* d : {"kettle", "teapot"}) EXPECT_NE(Lookup(*c, d), nullptr) << d;
}

// Registrations from two instances at once, while a third catches up over and
// over: a rule must never be skipped because a later one committed first.
TEST_F(PostgresStore, CatchingUpNeverSkipsARule) {
  auto a = db_->OpenStore(), b = db_->OpenStore(), reader = db_->OpenStore();
  constexpr int kWriters = 4, kPerWriter = 40;
  std::atomic<int> writing{2 * kWriters};
  std::latch start(2 * kWriters + 1);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < 2 * kWriters; ++w) {
    threads.emplace_back([&, w] {
      Store& store = w % 2 ? *a : *b;
      start.arrive_and_wait();
      for (int i = 0; i < kPerWriter; ++i) {
        if (!store.RegisterMechanic(ctx, Rule(Tag(w, i), 1, "pt")).ok()) failures.fetch_add(1);
      }
      writing.fetch_sub(1);
    });
  }
  start.arrive_and_wait();
  int refreshes = 0;
  while (writing.load() > 0) {
    ASSERT_TRUE(reader->Refresh().ok());
    ++refreshes;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  ASSERT_TRUE(reader->Refresh().ok());
  for (int w = 0; w < 2 * kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      std::string description(1, 'x');
      description += Tag(w, i);
      ASSERT_NE(Lookup(*reader, description), nullptr) << Tag(w, i) << " after " << refreshes;
    }
  }
}

// Rules are loaded a page at a time, and catching up goes on in pages too:
// whatever the page size (one rule, a page that ends exactly at the last
// rule, one rule short of it or past it), a store opened finds every rule,
// long texts and bytes beyond UTF-8 included, with every bit of its reward,
// and counts them all as cached.
TEST_F(PostgresStore, RulesLoadInPagesOfAnySize) {
  pg::Conn c = pgtest::Connect(db_->config());
  auto insert = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      std::string match = Tag(0, i);
      if (i % 7 == 3) match = std::string(300, 'L') + match;  // the long-text index
      if (i % 5 == 1) match += std::string("\0\xff", 2);
      pg::Reply r =
          c.Exec("INSERT INTO rules (match, reward, reward_type) VALUES ($1, $2, $3)",
                 pg::Params().Bytes(match).Real(1.0f + i / 8.0f).Text(i % 2 ? "pt" : "%"));
      ASSERT_TRUE(r.ok()) << r.err.message();
    }
  };
  auto findsAll = [&](Store& store, int count, int pageRows) {
    for (int i = 0; i < count; ++i) {
      std::string description = "a " + std::string(300, 'L') + Tag(0, i);
      if (i % 5 == 1) description += std::string("\0\xff!", 3);
      RulePtr rule = Lookup(store, description);
      ASSERT_NE(rule, nullptr) << i << " in pages of " << pageRows;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(rule->Reward),
                std::bit_cast<std::uint32_t>(1.0f + i / 8.0f));
      EXPECT_EQ(rule->RewardType, i % 2 ? "pt" : "%");
    }
    EXPECT_EQ(Lookup(store, "a " + Tag(1, 0)), nullptr);
    pg::Reply top = c.Exec("SELECT coalesce(max(seq), 0) FROM rules");
    ASSERT_TRUE(top.ok()) << top.err.message();
    EXPECT_EQ(store.CachedUpTo(), top.rows.Int(0, 0)) << "in pages of " << pageRows;
  };

  auto [empty, emptyErr] = pgtest::OpenRules(db_->config(), 4);
  ASSERT_TRUE(emptyErr.ok()) << emptyErr.message();
  EXPECT_EQ(empty->CachedUpTo(), 0);

  constexpr int kRules = 24;
  insert(0, kRules);
  for (int pageRows : {1, 5, kRules - 1, kRules, kRules + 1, 8}) {
    auto [store, err] = pgtest::OpenRules(db_->config(), pageRows);
    ASSERT_TRUE(err.ok()) << err.message();
    findsAll(*store, kRules, pageRows);
  }

  // Opened in pages of 8, then caught up past a page boundary, and once more
  // by exactly a page: rules loaded at the start and those cached since are
  // found alike, and the store still registers on top of both.
  auto [store, err] = pgtest::OpenRules(db_->config(), 8);
  ASSERT_TRUE(err.ok()) << err.message();
  insert(kRules, kRules + 11);
  ASSERT_TRUE(store->Refresh().ok());
  findsAll(*store, kRules + 11, 8);
  insert(kRules + 11, kRules + 19);
  ASSERT_TRUE(store->Refresh().ok());
  findsAll(*store, kRules + 19, 8);
  EXPECT_TRUE(store->RegisterMechanic(ctx, Rule(Tag(0, 0))).Is(accruals::ErrDuplicate));
  RulePtr teapot = Rule("teapot");
  ASSERT_TRUE(store->RegisterMechanic(ctx, teapot).ok());
  EXPECT_EQ(Lookup(*store, "a teapot"), teapot);
}

// A load large enough to make its rules on two threads (from 100,000 rules)
// finds every one of them, on either side of where the halves meet.
TEST_F(PostgresStore, ALargeLoadFindsEveryRule) {
  constexpr int kRules = 100'001;
  pg::Conn c = pgtest::Connect(db_->config());
  pg::Reply filled = c.Exec(
      "INSERT INTO rules (match, reward, reward_type) "
      "SELECT convert_to('<' || i || '>', 'UTF8'), i, 'pt' FROM generate_series(1, $1) AS i",
      pg::Params().Int(kRules));
  ASSERT_TRUE(filled.ok()) << filled.err.message();
  auto [store, err] = pgtest::OpenRules(db_->config());
  ASSERT_TRUE(err.ok()) << err.message();
  int missing = 0;
  for (int i = 1; i <= kRules; ++i) {
    RulePtr rule = Lookup(*store, "x<" + std::to_string(i) + ">");
    if (!rule || rule->Reward != static_cast<float>(i)) ++missing;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(Lookup(*store, "x<0>"), nullptr);
}

// A rules table whose columns were changed behind the service's back is
// refused when loaded, saying which column, never read as zeros.
TEST_F(PostgresStore, ALoadOfAnotherShapeFailsLoudly) {
  pg::Conn c = pgtest::Connect(db_->config());
  for (const char* sql :
       {"INSERT INTO rules (match, reward, reward_type) VALUES ('kettle', 5, '%')",
        "ALTER TABLE rules ALTER reward TYPE double precision"}) {
    pg::Reply r = c.Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err.message();
  }
  auto [store, err] = pgtest::OpenRules(db_->config());
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(err.message(), "load rules: column 3 of the answer is of type 701, not real");
}

// The handlers' way in: the registration runs on the loop's thread and the
// coroutine resumes on its own thread.
TEST_F(PostgresStore, RegisterAwaitsWithoutBlockingTheCaller) {
  auto store = db_->OpenStore();
  boost::asio::io_context io(1);
  const std::thread::id ioThread = std::this_thread::get_id();
  std::vector<errs::Error> results;
  RulePtr kettle = Rule("kettle");
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        results.push_back(co_await store->Register(kettle));
        EXPECT_EQ(std::this_thread::get_id(), ioThread);
        results.push_back(co_await store->Register(Rule("kettle", 1, "pt")));
        results.push_back(co_await store->Register(nullptr));
      },
      boost::asio::detached);
  io.run();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].ok()) << results[0].message();
  EXPECT_TRUE(results[1].Is(accruals::ErrDuplicate));
  EXPECT_EQ(results[2].message(), "nil mechanic given");
  EXPECT_EQ(Lookup(*store, "kettle"), kettle);
}

// Registrations arriving together are committed together, in the order they
// arrived: of two rules with one match the first is kept, and the cache holds
// the very objects given.
TEST_F(PostgresStore, RegistrationsCommittedTogetherKeepTheirOrder) {
  auto store = db_->OpenStore();
  boost::asio::io_context io(1);
  constexpr int kRules = 40;
  std::vector<RulePtr> rules;
  std::vector<errs::Error> results(2 * kRules);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kRules; ++i) {
      RulePtr rule = Rule(Tag(0, i), float(round + 1), "pt");
      rules.push_back(rule);
      boost::asio::co_spawn(
          io,
          [&store, &results, rule, at = round * kRules + i]() -> boost::asio::awaitable<void> {
            results[at] = co_await store->Register(rule);
          },
          boost::asio::detached);
    }
  }
  io.run();
  for (int i = 0; i < kRules; ++i) {
    EXPECT_TRUE(results[i].ok()) << Tag(0, i) << ": " << results[i].message();
    EXPECT_TRUE(results[kRules + i].Is(accruals::ErrDuplicate)) << Tag(0, i);
    std::string description(1, 'x');  // built by appending: g++ 12 misreads "x" + ... at -O2
    description += Tag(0, i);
    EXPECT_EQ(Lookup(*store, description), rules[i]) << Tag(0, i);
  }
}

// Registrations are ordered by the advisory lock kept for them, taken inside
// the database: a session that holds that key holds them up, and once it lets
// go they go through.
TEST_F(PostgresStore, RegistrationsWaitForTheRegistrationLock) {
  auto store = db_->OpenStore();
  pg::Conn other = pgtest::Connect(db_->config());
  const pg::Params key = pg::Params().Int(migrations::kRegisterRuleLock);
  ASSERT_TRUE(other.Exec("SELECT pg_advisory_lock($1)", key).ok());
  std::future<errs::Error> done =
      std::async(std::launch::async, [&] { return store->RegisterMechanic(ctx, Rule("kettle")); });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(other.Exec("SELECT pg_advisory_unlock($1)", key).ok());
  errs::Error err = done.get();
  EXPECT_TRUE(err.ok()) << err.message();
}

// A calculator told to stop is not held by a catch-up that waits: its
// Refresh ends when its context is cancelled, long before the catch-up's
// own limits; the catch-up goes on, and the next Refresh is up to date.
TEST_F(PostgresStore, ARefreshEndsWhenItsCallerIsCancelled) {
  auto store = db_->OpenStore();
  auto writer = db_->OpenStore();
  ASSERT_TRUE(writer->RegisterMechanic(ctx, Rule("kettle")).ok());
  pg::Conn locker = pgtest::Connect(db_->config());
  ASSERT_TRUE(locker.Exec("BEGIN").ok());
  ASSERT_TRUE(locker.Exec("LOCK TABLE rules IN ACCESS EXCLUSIVE MODE").ok());
  context::Context calculator;
  std::future<errs::Error> refreshed =
      std::async(std::launch::async, [&] { return store->Refresh(calculator); });
  ASSERT_TRUE(pgtest::AwaitLockWait(locker, "rules")) << "the catch-up did not wait for the lock";
  calculator.Cancel();
  // The lock limit is 4 s, the longest Refresh 30 s.
  ASSERT_EQ(refreshed.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  errs::Error err = refreshed.get();
  EXPECT_TRUE(err.Is(pg::ErrConnection)) << err.message();
  ASSERT_TRUE(locker.Exec("ROLLBACK").ok());
  ASSERT_TRUE(store->Refresh().ok());
  EXPECT_NE(Lookup(*store, "electric kettle"), nullptr);
}

// A registration the database fails: one that met another transaction at the
// wrong moment is tried again and goes through; one that keeps failing so, or
// fails for any other reason, is database trouble to its caller, in the
// service's words and never the server's.
TEST_F(PostgresStore, FailedRegistrationsAreTriedAgainOrReportedAsTrouble) {
  const pgtest::FailureCase cases[] = {
      {"deadlocks", 2, "40P01", true, 3},
      {"serialization failures", 2, "40001", true, 3},
      {"deadlocks on every try", 1000, "40P01", false, pg::kMostTries},
      {"a broken check", 1000, "23514", false, 1},
      {"an internal error", 1000, "XX000", false, 1},
  };
  for (const pgtest::FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    pgtest::RuleDatabase db;
    auto store = db.OpenStore();
    pgtest::FailingInserts failing(db.config(), "rules", c.failures, c.code, "words of the server");
    errs::Error err = store->RegisterMechanic(ctx, Rule("kettle"));
    EXPECT_EQ(failing.Tries(), c.tries);
    if (c.kept) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_NE(Lookup(*store, "kettle"), nullptr);
    } else {
      EXPECT_TRUE(err.Is(pg::ErrConnection)) << err.message();
      EXPECT_EQ(err.message(), "database unavailable");
      EXPECT_EQ(Lookup(*store, "kettle"), nullptr);
    }
  }
}

// With the database refusing this instance, registrations fail as database
// trouble (never as a duplicate), look-ups still answer from the rules loaded,
// and the store recovers once the database lets it in again.
TEST_F(PostgresStore, DatabaseTroubleIsNotADuplicate) {
  // The instance connects as a role of its own, which the test then locks out.
  pg::Conn admin = pgtest::Connect(db_->config());
  pg::Reply may =
      admin.Exec("SELECT rolsuper OR rolcreaterole FROM pg_roles WHERE rolname = current_user");
  ASSERT_TRUE(may.ok()) << may.err.message();
  if (!may.rows.Bool(0, 0)) GTEST_SKIP() << "the test database's user may not create roles";
  pg::Reply schema = admin.Exec("SELECT current_schema()");
  const std::string role = std::string(schema.rows.Bytes(0, 0)) + "_instance";
  auto run = [&](const std::string& sql) {
    pg::Reply r = admin.Exec(sql.c_str());
    EXPECT_TRUE(r.ok()) << sql << ": " << r.err.message();
  };
  run("CREATE ROLE " + role + " LOGIN");
  run("GRANT USAGE ON SCHEMA " + std::string(schema.rows.Bytes(0, 0)) + " TO " + role);
  run("GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA " + std::string(schema.rows.Bytes(0, 0)) +
      " TO " + role);
  run("GRANT USAGE ON ALL SEQUENCES IN SCHEMA " + std::string(schema.rows.Bytes(0, 0)) + " TO " +
      role);
  {
    pg::Config config = db_->config();
    config.overrides.emplace_back("user", role);
    auto [store, err] = pgtest::OpenRules(config);
    ASSERT_TRUE(err.ok()) << err.message();
    RulePtr kettle = Rule("kettle");
    ASSERT_TRUE(store->RegisterMechanic(ctx, kettle).ok());

    run("ALTER ROLE " + role + " NOLOGIN");
    run("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE usename = '" + role +
        "'");
    for (const RulePtr& r : {Rule("teapot"), Rule("kettle")}) {
      errs::Error refused = store->RegisterMechanic(ctx, r);
      EXPECT_TRUE(refused.Is(pg::ErrConnection)) << refused.message();
      EXPECT_FALSE(refused.Is(accruals::ErrDuplicate));
    }
    EXPECT_TRUE(store->Refresh().Is(pg::ErrConnection));
    EXPECT_EQ(Lookup(*store, "electric kettle"), kettle);

    // Reconnection attempts pause in between, so the first tries may still
    // fail at once; each is a real attempt, not a sleep.
    run("ALTER ROLE " + role + " LOGIN");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    errs::Error again = store->RegisterMechanic(ctx, Rule("teapot"));
    while (again.Is(pg::ErrConnection) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      again = store->RegisterMechanic(ctx, Rule("teapot"));
    }
    EXPECT_TRUE(again.ok()) << again.message();
    EXPECT_NE(Lookup(*store, "teapot"), nullptr);
  }
  run("DROP OWNED BY " + role);
  run("DROP ROLE " + role);

  auto [unreachable, openErr] = pgtest::OpenRules(pgtest::Unreachable());
  EXPECT_EQ(unreachable, nullptr);
  EXPECT_TRUE(openErr.Is(pg::ErrConnection)) << openErr.message();
}

}  // namespace
}  // namespace accrual::accruals::postgres
