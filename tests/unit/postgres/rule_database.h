#pragma once

#include <memory>

#include "internal/pkg/errs/errs.h"
#include "internal/pkg/pg/conn.h"
#include "internal/store/accruals/postgres/store.h"
#include "tests/unit/pg/testdb.h"

namespace accrual::pgtest {

// Opens a rule store on config as a new instance would: loaded over a
// connection of its own, everything after over a loop of its own.
errs::Result<std::shared_ptr<accruals::postgres::Store>> OpenRules(
    const pg::Config& config, int pageRows = accruals::postgres::kRulePageRows);

// RuleDatabase is a migrated schema of its own on the test database, on which
// a test opens rule stores as separate instances of the service would.
class RuleDatabase {
 public:
  RuleDatabase();

  // A store opened by OpenRules; the test fails when it cannot be.
  std::shared_ptr<accruals::postgres::Store> OpenStore();

  pg::Config config() const { return schema_.config(); }

 private:
  Schema schema_;
};

}  // namespace accrual::pgtest
