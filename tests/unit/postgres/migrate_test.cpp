#include "internal/store/migrations/migrate.h"

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "tests/unit/pg/testdb.h"

namespace accrual::migrations {
namespace {

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PGTEST_REQUIRE_DATABASE();
    schema_.emplace();
    conn_ = pgtest::Connect(schema_->config());
  }

  // The versions recorded in the ledger, in order.
  std::vector<std::int64_t> Ledger() {
    pg::Reply r = conn_.Exec("SELECT version FROM schema_migrations ORDER BY version");
    EXPECT_TRUE(r.ok()) << r.err.message();
    std::vector<std::int64_t> versions;
    for (int i = 0; i < r.rows.size(); ++i) versions.push_back(r.rows.Int(i, 0));
    return versions;
  }

  bool TableExists(const char* name) {
    pg::Reply r = conn_.Exec("SELECT to_regclass($1) IS NOT NULL", pg::Params().Text(name));
    return r.ok() && r.rows.Bool(0, 0);
  }

  std::optional<pgtest::Schema> schema_;
  pg::Conn conn_;
};

TEST_F(MigrateTest, AppliesTheSchemaOnceAndThenNothing) {
  ASSERT_TRUE(Migrate(conn_).ok());
  std::vector<std::int64_t> all;
  for (const Migration& m : Schema()) all.push_back(m.version);
  EXPECT_EQ(Ledger(), all);
  EXPECT_TRUE(TableExists("rules"));
  EXPECT_TRUE(TableExists("orders"));

  errs::Error again = Migrate(conn_);
  EXPECT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(Ledger(), all);
}

// Instances starting together on a fresh database: each step is applied once,
// and none of them fails (the steps themselves would, run twice).
TEST_F(MigrateTest, RacingMigratorsApplyEachStepOnce) {
  constexpr int kRacers = 4;
  std::vector<pg::Conn> conns;
  for (int i = 0; i < kRacers; ++i) conns.push_back(pgtest::Connect(schema_->config()));
  std::vector<errs::Error> results(kRacers);
  std::latch start(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = Migrate(conns[i]);
    });
  }
  for (auto& t : racers) t.join();
  for (const errs::Error& err : results) EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Ledger().size(), Schema().size());
}

// A failing step leaves nothing of itself behind and stops the steps after
// it; the steps before it stay applied.
TEST_F(MigrateTest, AFailingStepIsRolledBackWhole) {
  const std::array broken{
      Migration{1, "first", "CREATE TABLE first_table (k int)"},
      Migration{2, "second", "CREATE TABLE second_table (k int); SELECT 1 / 0"},
      Migration{3, "third", "CREATE TABLE third_table (k int)"},
  };
  errs::Error err = Migrate(conn_, broken);
  EXPECT_EQ(err.message(), "migration 2 (second): division by zero");
  EXPECT_EQ(Ledger(), std::vector<std::int64_t>{1});
  EXPECT_TRUE(TableExists("first_table"));
  EXPECT_FALSE(TableExists("second_table"));
  EXPECT_FALSE(TableExists("third_table"));

  std::array fixed = broken;
  fixed[1].sql = "CREATE TABLE second_table (k int)";
  ASSERT_TRUE(Migrate(conn_, fixed).ok());
  EXPECT_EQ(Ledger(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(TableExists("third_table"));
}

// A database migrated by a newer binary still starts an older one.
TEST_F(MigrateTest, StepsFromANewerBinaryAreLeftAlone) {
  std::vector<Migration> newer(Schema().begin(), Schema().end());
  newer.push_back(Migration{1000, "from the future", "CREATE TABLE future (k int)"});
  ASSERT_TRUE(Migrate(conn_, newer).ok());
  errs::Error err = Migrate(conn_);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Ledger().back(), 1000);
}

}  // namespace
}  // namespace accrual::migrations
