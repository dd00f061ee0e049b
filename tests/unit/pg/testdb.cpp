/*
 * Gives database tests a private schema, connections to it, and ways to provoke or observe
 * trouble: an ended backend, a blocked lock, a refused address. The test URI is the base
 * configuration; a schema lays its search path over it, so a connection opened with that
 * configuration resolves unqualified names there. Failed connections and statements are mostly
 * recorded as gtest failures, and the helper then carries on.
 */
#include "tests/unit/pg/testdb.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>

#include "internal/pkg/pg/targets.h"
#include "tests/e2e/harness/httpclient/connection.h"

namespace accrual::pgtest {

std::string DatabaseUri() {
  const char* uri = std::getenv("ACCRUAL_TEST_DATABASE_URI");
  return uri ? uri : "";
}

namespace {

pg::Config plain() {
  pg::Config config;
  config.conninfo = DatabaseUri();
  return config;
}

}  // namespace

pg::Conn Connect(const pg::Config& config) {
  pg::Conn c;
  // EXPECT, since ASSERT cannot be used in a function returning a value; after a failure the
  // caller still receives the unopened connection.
  errs::Error err = c.Open(config);
  EXPECT_TRUE(err.ok()) << err.message();
  return c;
}

void EndBackend(const pg::Config& config, const pg::Reply& pid) {
  ASSERT_TRUE(pid.ok()) << pid.err.message();
  pg::Conn admin = Connect(config);
  pg::Reply r = admin.Exec("SELECT pg_terminate_backend($1::int)",
                           pg::Params().Int(static_cast<std::int32_t>(pid.rows.Int(0, 0))));
  ASSERT_TRUE(r.ok()) << r.err.message();
}

Schema::Schema() {
  // Unique across the test processes ctest runs at once, and across runs
  // against a developer's database that a crashed run left schemas in.
  static std::atomic<int> made{0};
  std::random_device random;
  std::string name(1, 't');
  for (unsigned part : {static_cast<unsigned>(getpid()), static_cast<unsigned>(made.fetch_add(1)),
                        static_cast<unsigned>(random() % 1000000)}) {
    name += std::to_string(part);
    name += '_';
  }
  // Drops the last separator: pid 4120, first schema, random 77 gives "t4120_0_77". The leading
  // letter lets the name stand unquoted in SQL.
  name.pop_back();
  name_ = std::move(name);
  pg::Conn c = Connect(plain());
  pg::Reply r = c.Exec(("CREATE SCHEMA " + name_).c_str());
  EXPECT_TRUE(r.ok()) << r.err.message();
}

Schema::~Schema() {
  // A fresh connection does the drop, which waits for any transaction still holding locks on the
  // schema's tables.
  pg::Conn c = Connect(plain());
  pg::Reply r = c.Exec(("DROP SCHEMA " + name_ + " CASCADE").c_str());
  EXPECT_TRUE(r.ok()) << r.err.message();
}

pg::Config Schema::config() const {
  pg::Config config = plain();
  config.overrides = {{"options", "-csearch_path=" + name_}};
  return config;
}

bool AwaitLockWait(pg::Conn& c, const std::string& table, std::int64_t atLeast) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pg::Reply r = c.Exec(
        "SELECT count(*)::bigint FROM pg_locks WHERE NOT granted AND relation = $1::regclass",
        pg::Params().Text(table));
    // A failed query ends the wait at once, with the same false as a timeout.
    if (!r.ok()) return false;
    if (r.rows.Int(0, 0) >= atLeast) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pg::Config Unreachable() {
  pg::Config config;
  config.conninfo =
      "postgresql://nobody@127.0.0.1:" + std::to_string(httpclient::FreePort()) + "/none";
  return config;
}

std::optional<std::pair<std::string, std::string>> HostAndPort(const pg::Config& config) {
  const pg::Targets t = pg::ReadTargets(config);
  if (t.hosts.size() != 1 || t.hosts.front().empty()) return std::nullopt;
  return std::make_pair(t.hosts.front(), t.ports.front());
}

std::optional<pg::Config> BehindARefusingHost(pg::Config config) {
  const auto server = HostAndPort(config);
  if (!server) return std::nullopt;
  config.overrides.emplace_back("host", "127.0.0.1," + server->first);
  config.overrides.emplace_back("port",
                                std::to_string(httpclient::FreePort()) + "," + server->second);
  return config;
}

}  // namespace accrual::pgtest
