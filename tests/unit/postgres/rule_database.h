#pragma once

#include <cstddef>
#include <memory>

#include "internal/pkg/pg/pool.h"
#include "internal/store/accruals/postgres/store.h"
#include "tests/unit/pg/testdb.h"

namespace accrual::pgtest {

// RuleDatabase is a migrated schema of its own on the test database, on which
// a test opens rule stores as separate instances of the service would.
class RuleDatabase {
 public:
  RuleDatabase();

  // A store with a pool of its own, as a new instance would open it.
  std::shared_ptr<accruals::postgres::Store> OpenStore(std::size_t connections = 4);

  pg::Config config() const { return schema_.config(); }

 private:
  Schema schema_;
};

}  // namespace accrual::pgtest
