#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/pkg/pg/conn.h"

namespace accrual::pgtest {

// The test database's address, from ACCRUAL_TEST_DATABASE_URI; empty when
// unset, and then the database tests skip.
std::string DatabaseUri();

// Why a database test skipped, and how to run it.
inline constexpr const char* kHowToRun =
    "no test database: run the tests with scripts/with-postgres.sh (for instance "
    "`scripts/with-postgres.sh ctest --test-dir build -j2`), or point "
    "ACCRUAL_TEST_DATABASE_URI at a PostgreSQL database of your own";

// Schema is a schema of its own on the test database, made for one test and
// dropped with everything in it when the object goes, so that tests may run
// in parallel on one database.
class Schema {
 public:
  Schema();
  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  const std::string& name() const { return name_; }

  // Connects to the test database with this schema first on the search path,
  // so that unqualified names land in it.
  pg::Config config() const;

 private:
  std::string name_;
};

// A connection opened with config; the test fails when it cannot be.
pg::Conn Connect(const pg::Config& config);

// Ends the connection whose server process pid.rows.Int(0, 0) names (the
// answer to SELECT pg_backend_pid()), as an administrator or a restart
// would; the test fails when it cannot.
void EndBackend(const pg::Config& config, const pg::Reply& pid);

// Waits, for 10 s at most, until at least atLeast other sessions wait for a
// lock on the table (by its name in c's search path); false when fewer did.
bool AwaitLockWait(pg::Conn& c, const std::string& table, std::int64_t atLeast = 1);

// A configuration whose connection attempts are refused at once: a loopback
// port nobody listens on.
pg::Config Unreachable();

// config with a host that refuses at once put ahead of its own, for the
// connection to find its server on the second try; none when config names
// no single host.
std::optional<pg::Config> BehindARefusingHost(pg::Config config);

// The single host and port config names; none for a list, or no host.
std::optional<std::pair<std::string, std::string>> HostAndPort(const pg::Config& config);

}  // namespace accrual::pgtest

// Skips the current test, saying how to run it, when there is no test database.
#define PGTEST_REQUIRE_DATABASE()                                                               \
  do {                                                                                          \
    if (::accrual::pgtest::DatabaseUri().empty()) GTEST_SKIP() << ::accrual::pgtest::kHowToRun; \
  } while (0)
