#include "internal/pkg/pg/targets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace accrual::pg {
namespace {

// The environment a case runs in: PGHOST and friends set or unset for its
// length, as libpq would read them.
class Environment {
 public:
  explicit Environment(std::vector<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"PGHOST", "PGHOSTADDR", "PGPORT", "PGSERVICE"}) {
      const char* was = std::getenv(name);
      kept_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  }
  ~Environment() {
    for (const auto& [name, was] : kept_) {
      if (was) {
        ::setenv(name, was->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> kept_;
};

// Where a configuration's connections go, read as libpq reads it: the
// names to look up with their ports, or nothing when there is none to look
// up or libpq alone can tell.
TEST(Targets, AreTheHostsToLookUpWithTheirPorts) {
  struct Case {
    const char* name;
    std::string conninfo;
    std::vector<std::pair<std::string, std::string>> overrides;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> hosts, ports;  // empty: nothing to look up
  };
  const Case cases[] = {
      {"a name in a URI", "postgresql://u@db.example:6000/x", {}, {}, {"db.example"}, {"6000"}},
      {"the default port", "postgresql://u@db.example/x", {}, {}, {"db.example"}, {"5432"}},
      {"key=value", "host=db.example port=6001 dbname=x", {}, {}, {"db.example"}, {"6001"}},
      {"a list, one port for all",
       "host=a.example,127.0.0.1,/run/pg port=7000",
       {},
       {},
       {"a.example", "127.0.0.1", "/run/pg"},
       {"7000", "7000", "7000"}},
      {"a list with a port each",
       "postgresql://u@a.example:1,[::1]:2/x",
       {},
       {},
       {"a.example", "::1"},
       {"1", "2"}},
      {"overrides win", "host=127.0.0.1", {{"host", "db.example"}}, {}, {"db.example"}, {"5432"}},
      {"from the environment",
       "dbname=x",
       {},
       {{"PGHOST", "db.example"}, {"PGPORT", "6"}},
       {"db.example"},
       {"6"}},
      {"the string wins over the environment",
       "host=127.0.0.1",
       {},
       {{"PGHOST", "db.example"}},
       {},
       {}},
      {"numeric addresses only", "host=127.0.0.1,::1", {}, {}, {}, {}},
      {"a socket", "host=/var/run/postgresql", {}, {}, {}, {}},
      {"the default socket", "dbname=x", {}, {}, {}, {}},
      {"addresses given", "host=db.example hostaddr=10.0.0.1", {}, {}, {}, {}},
      {"addresses from the environment",
       "host=db.example",
       {},
       {{"PGHOSTADDR", "10.0.0.1"}},
       {},
       {}},
      {"a service file's", "service=accrual", {}, {}, {}, {}},
      {"a service file's, with a host", "service=accrual host=db.example", {}, {}, {}, {}},
      {"a service from the environment", "host=db.example", {}, {{"PGSERVICE", "accrual"}}, {}, {}},
      {"a port that is no number", "host=db.example port=pg", {}, {}, {}, {}},
      {"ports that do not match", "host=a.example,b.example port=1,2,3", {}, {}, {}, {}},
      {"malformed", "host='unterminated", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env(c.env);
    Config config;
    config.conninfo = c.conninfo;
    config.overrides = c.overrides;
    const Targets t = TargetsOf(config);
    EXPECT_EQ(t.hosts, c.hosts);
    EXPECT_EQ(t.ports, c.ports);
  }
}

// The addresses found go to libpq beside their names, each a try of its
// own in the order found; hosts that are no names, and names not looked up,
// stay as they were (an empty address: libpq takes the host as it is); a
// name looked up without addresses is left out, and with nothing left there
// is nothing to connect to.
TEST(Targets, AddressedGivesEachAddressUnderItsName) {
  Environment env({});
  Config config;
  config.conninfo = "host=db.example,127.0.0.1,gone.example,later.example port=1,2,3,4 dbname=x";
  const Targets t = TargetsOf(config);
  ASSERT_EQ(t.hosts.size(), 4u);
  const Found found = {std::vector<std::string>{"10.0.0.1", "fd00::1"}, std::nullopt,
                       std::vector<std::string>{}, std::nullopt};
  ASSERT_TRUE(Addressed(config, t, found));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"host", "db.example,db.example,127.0.0.1,later.example"},
      {"hostaddr", "10.0.0.1,fd00::1,,"},
      {"port", "1,1,2,4"}};
  EXPECT_EQ(config.overrides, expected);

  Config lost;
  lost.conninfo = "host=gone.example";
  EXPECT_FALSE(Addressed(lost, TargetsOf(lost), {std::vector<std::string>{}}));
  EXPECT_TRUE(lost.overrides.empty());
}

TEST(Targets, HostNamesAreWhatIsNotAnAddressOrASocket) {
  for (const char* name : {"localhost", "db.example", "db-1"})
    EXPECT_TRUE(IsHostName(name)) << name;
  for (const char* other : {"", "127.0.0.1", "::1", "fd00::1", "/run/postgresql", "@abstract"}) {
    EXPECT_FALSE(IsHostName(other)) << other;
  }
}

}  // namespace
}  // namespace accrual::pg
