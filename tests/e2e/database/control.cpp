/*
 * Opens one session from the database's conninfo and runs the test's statements on it.
 */
#include "tests/e2e/database/control.h"

#include <gtest/gtest.h>

#include "tests/unit/pg/testdb.h"

namespace accrual::dbtest {

Control::Control(const e2e::Database& db) {
  pg::Config config;
  config.conninfo = db.conninfo();
  conn_ = pgtest::Connect(config);
  exec("SET lock_timeout = 0");
  exec("SET statement_timeout = 0");
  exec("SET idle_in_transaction_session_timeout = 0");
}

pg::Reply Control::exec(const char* sql, const pg::Params& params) {
  pg::Reply r = conn_.Exec(sql, params);
  // EXPECT rather than ASSERT, so the caller still gets the failed reply back.
  EXPECT_TRUE(r.ok()) << sql << ": " << r.err.message();
  return r;
}

}  // namespace accrual::dbtest
