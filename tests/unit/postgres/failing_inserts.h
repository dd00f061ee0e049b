#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/pg/conn.h"

namespace accrual::pgtest {

// FailingInserts makes the next `failures` insert statements into a table of
// the schema config names fail with the given SQLSTATE code and message, as
// the server would fail them for a deadlock or a broken constraint; later
// inserts go through. Each try is counted, failed or not. It stays in place
// until the schema goes. The message goes into SQL as it is: no quotes.
class FailingInserts {
 public:
  FailingInserts(const pg::Config& config, std::string_view table, int failures,
                 std::string_view code, std::string_view message);

  // Insert statements tried on the table so far.
  int Tries();

 private:
  pg::Conn conn_;
};

// A case of failing inserts for a table of tests: how many fail and with which
// code, whether the work is then kept after all, and in how many tries.
struct FailureCase {
  const char* name;
  int failures;
  const char* code;
  bool kept;
  int tries;
};

}  // namespace accrual::pgtest
