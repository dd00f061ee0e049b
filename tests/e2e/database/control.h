#pragma once

#include "internal/pkg/pg/conn.h"
#include "tests/e2e/harness/database.h"

namespace accrual::dbtest {

// Control is a session of the test's own on a service's schema: to hold
// locks the service's sessions then wait for, or to change the schema under
// it. It never times out itself; a statement that fails fails the test.
class Control {
 public:
  explicit Control(const e2e::Database& db);

  pg::Reply exec(const char* sql, const pg::Params& params = {});
  int pid() const { return conn_.BackendPid(); }

 private:
  pg::Conn conn_;
};

}  // namespace accrual::dbtest
