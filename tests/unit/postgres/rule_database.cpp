/*
 * Builds one migrated schema and opens stores on it, handing each its own loop and monitor, so two
 * stores of one RuleDatabase share tables but no connection state.
 */
#include "tests/unit/postgres/rule_database.h"

#include <gtest/gtest.h>

#include "internal/pkg/pg/loop.h"
#include "internal/pkg/pg/monitor.h"
#include "internal/store/migrations/migrate.h"

namespace accrual::pgtest {

errs::Result<std::shared_ptr<accruals::postgres::Store>> OpenRules(const pg::Config& config,
                                                                   int pageRows) {
  return accruals::postgres::Open(
      config, std::make_shared<pg::Loop>(config, std::make_shared<pg::Monitor>()), pageRows);
}

RuleDatabase::RuleDatabase() {
  pg::Conn c = Connect(schema_.config());
  errs::Error err = migrations::Migrate(c);
  // Non-fatal: a failed migration marks the test failed, and the constructor still finishes.
  EXPECT_TRUE(err.ok()) << err.message();
}

std::shared_ptr<accruals::postgres::Store> RuleDatabase::OpenStore() {
  auto [store, err] = OpenRules(schema_.config());
  EXPECT_TRUE(err.ok()) << err.message();
  return store;
}

}  // namespace accrual::pgtest
