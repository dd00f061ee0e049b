#pragma once

#include <memory>
#include <string>

namespace accrual::pgtest {
class Schema;
}

namespace accrual::e2e {

// Whether services start on the test database rather than in memory: set by
// ACCRUAL_E2E_DATABASE=1 when a test database is named. With the variable set
// and no test database, every test of the process skips instead.
bool DatabaseMode();

// Database is a schema of its own on the test database, dropped with
// everything in it when the object goes. Every Service given the same
// Database works on the same schema, as instances of one service would.
class Database {
 public:
  // The test fails when there is no test database or it cannot be reached.
  Database();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The schema's name.
  const std::string& schema() const;
  // A key=value connection string for the service's -d: the test database,
  // with the schema first on the search path.
  const std::string& conninfo() const { return conninfo_; }

 private:
  std::unique_ptr<pgtest::Schema> schema_;
  std::string conninfo_;
};

// The key=value form of the libpq connection string or URI, with
// options='-csearch_path=<schema>' in place of any options it had. Values are
// quoted, so that spaces, quotes and backslashes survive.
std::string ConninfoWithSearchPath(const std::string& conninfo, const std::string& schema);

}  // namespace accrual::e2e
