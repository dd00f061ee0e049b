#include "tests/unit/postgres/rule_database.h"

#include <gtest/gtest.h>

#include "internal/store/migrations/migrate.h"

namespace accrual::pgtest {

RuleDatabase::RuleDatabase() {
  pg::Conn c = Connect(schema_.config());
  errs::Error err = migrations::Migrate(c);
  EXPECT_TRUE(err.ok()) << err.message();
}

std::shared_ptr<accruals::postgres::Store> RuleDatabase::OpenStore(std::size_t connections) {
  auto [store, err] =
      accruals::postgres::Open(std::make_shared<pg::Pool>(schema_.config(), connections));
  EXPECT_TRUE(err.ok()) << err.message();
  return store;
}

}  // namespace accrual::pgtest
