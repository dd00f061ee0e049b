/*
 * Checks how command line and environment turn into settings, at two levels. Most of the tests go
 * through ParseConfig, which takes the program name, the arguments and an environment getter and
 * returns the settings, an optional exit status and the text for standard error, so they touch no
 * process state. The last two call NewConfig, which reads the real environment, sets the flag
 * variables and may end the process.
 */
#include "cmd/accrual/config.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace accrual {
namespace {

using logger::Level;

constexpr char kProgram[] = "./bin/accrual";
// Its first line repeats kProgram. ErrorsAndHelp compares the whole error text with it, so a
// change to the listing, tabs included, has to be made here too.
constexpr char kUsage[] =
    "Usage of ./bin/accrual:\n"
    "  -a string\n"
    "    \taddress to run HTTP server (default \":8080\")\n"
    "  -d string\n"
    "    \tURI to database\n";

using Env = std::map<std::string, std::string>;

// The getter tells an unset variable (nullptr) from one set to nothing (an empty string), which
// the cases rely on. The pointers it returns lead into env and hold only while env lives, here
// until the call returns.
accrual::ConfigOutcome Parse(const std::vector<std::string>& args, const Env& env = {}) {
  return accrual::ParseConfig(kProgram, args, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// One row of the Settings table. The members from database on have defaults, so a row stops at the
// last one it needs to change.
struct SettingsCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  std::string address;
  std::string database = "";
  Level level = Level::Info;
  // The flag values before the environment, when they differ from the result.
  std::optional<std::string> flag_address = std::nullopt;
};

// Rows that parse without an exit. A flag takes the next argument whatever it looks like: {"-a",
// "-d"} gives the address "-d" and leaves the database empty. Parsing ends at the first plain
// word, "--" or "-", so {"serve", "-a", ":9090"} keeps the default ":8080".
TEST(ParseConfigTest, Settings) {
  const SettingsCase cases[] = {
      {"no flags, no environment", {}, {}, ":8080"},
      {"address flag", {"-a", ":9090"}, {}, ":9090"},
      {"environment wins",
       {"-a", ":9090"},
       {{"RUN_ADDRESS", ":7070"}},
       ":7070",
       "",
       Level::Info,
       ":9090"},
      {"empty environment counts as unset", {"-a", ":9090"}, {{"RUN_ADDRESS", ""}}, ":9090"},
      {"environment without flags",
       {},
       {{"RUN_ADDRESS", "127.0.0.1:1"}},
       "127.0.0.1:1",
       "",
       Level::Info,
       ":8080"},
      {"environment is not trimmed",
       {},
       {{"RUN_ADDRESS", " :1 "}},
       " :1 ",
       "",
       Level::Info,
       ":8080"},
      {"value may begin with a dash", {"-a", "-d"}, {}, "-d"},
      {"two dashes and an equals sign", {"--a=:1"}, {}, ":1"},
      {"equals sign with nothing after it", {"-a="}, {}, ""},
      {"value keeps further equals signs", {"-a=x=y"}, {}, "x=y"},
      {"plain word stops parsing", {"serve", "-a", ":9090"}, {}, ":8080"},
      {"two dashes stop parsing", {"--", "-a", ":9090"}, {}, ":8080"},
      {"a dash alone stops parsing", {"-", "-a", ":9090"}, {}, ":8080"},
      {"arguments after a stop are not checked", {"-a", ":1", "x", "-zzz"}, {}, ":1"},
      {"last of two wins", {"-a", ":1", "--a", ":2"}, {}, ":2"},
      {"both flags", {"-d", "postgres://db", "-a", ":3"}, {}, ":3", "postgres://db"},
      {"database from environment",
       {"-d", "flag-db"},
       {{"DATABASE_URI", "env-db"}},
       ":8080",
       "env-db"},
      {"empty database environment", {"-d", "flag-db"}, {{"DATABASE_URI", ""}}, ":8080", "flag-db"},
      {"level debug", {}, {{"LOG_LEVEL", "debug"}}, ":8080", "", Level::Debug},
      {"level DEBUG", {}, {{"LOG_LEVEL", "DEBUG"}}, ":8080", "", Level::Debug},
      {"level Debug", {}, {{"LOG_LEVEL", "Debug"}}, ":8080", "", Level::Debug},
      {"level warn", {}, {{"LOG_LEVEL", "warn"}}, ":8080", "", Level::Warn},
      {"level fatal", {}, {{"LOG_LEVEL", "fatal"}}, ":8080", "", Level::Fatal},
      {"unknown level verbose", {}, {{"LOG_LEVEL", "verbose"}}, ":8080", "", Level::Info},
      {"warning is not a level", {}, {{"LOG_LEVEL", "warning"}}, ":8080", "", Level::Info},
      {"empty level", {}, {{"LOG_LEVEL", ""}}, ":8080", "", Level::Info},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    accrual::ConfigOutcome out = Parse(c.args, c.env);
    // A failure here leaves the whole test, so the rows after it do not run; the trace names the
    // row.
    ASSERT_FALSE(out.exit_status.has_value()) << out.stderr_text;
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_EQ(out.config.RunAddress, c.address);
    EXPECT_EQ(out.config.DatabaseURI, c.database);
    EXPECT_EQ(out.config.LogLevel, c.level);
    // The flag value stays as the command line gave it: with "-a :9090" and RUN_ADDRESS ":7070"
    // the setting is ":7070" and this is still ":9090". Rows without flag_address expect both to
    // be equal.
    EXPECT_EQ(out.flagRunAddress, c.flag_address.value_or(c.address));
  }
}

// The first problem or help request ends parsing: {"-a", ":1", "-h", "-x"} exits with 0 and never
// mentions -x. An unknown flag is reported with one dash and without its value, so "--x=1" gives
// "-x".
TEST(ParseConfigTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // before the usage listing; empty for help
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"--x=1"}, 2, "flag provided but not defined: -x\n"},
      {{"-A", ":1"}, 2, "flag provided but not defined: -A\n"},
      {{"-a", ":1", "-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-a"}, 2, "flag needs an argument: -a\n"},
      {{"-a", ":1", "--d"}, 2, "flag needs an argument: -d\n"},
      {{"---a"}, 2, "bad flag syntax: ---a\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
      {{"--=x"}, 2, "bad flag syntax: --=x\n"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=1"}, 0, ""},
      {{"--h="}, 0, ""},
      {{"-a", ":1", "-h", "-x"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // The address from the environment does not make up for a bad command line: "-a" without a
    // value still fails.
    accrual::ConfigOutcome out = Parse(c.args, {{"RUN_ADDRESS", ":7070"}});
    ASSERT_TRUE(out.exit_status.has_value());
    EXPECT_EQ(*out.exit_status, c.status);
    EXPECT_EQ(out.stderr_text, c.message + kUsage);
  }
}

// The variable counts mebibytes and the setting bytes, hence the shift by 20: 64 becomes 67108864,
// and the largest value, 1048576, becomes 2^40.
TEST(ParseConfigTest, QueueMemoryInMebibytes) {
  EXPECT_EQ(Parse({}, {}).config.QueueMemory, std::size_t{256} << 20);
  EXPECT_EQ(Parse({}, {{"QUEUE_MEMORY_MIB", ""}}).config.QueueMemory, std::size_t{256} << 20);
  EXPECT_EQ(Parse({}, {{"QUEUE_MEMORY_MIB", "64"}}).config.QueueMemory, std::size_t{64} << 20);
  EXPECT_EQ(Parse({}, {{"QUEUE_MEMORY_MIB", "1048576"}}).config.QueueMemory, std::size_t{1} << 40);
  // Both ends are tried just outside the range, 0 and 1048577. The last value does not fit in 64
  // bits and must be refused, not wrapped into range. The message stands alone here, without the
  // usage listing that follows a flag error.
  for (const char* bad : {"0", "-1", "1.5", "64M", " 64", "1048577", "99999999999999999999"}) {
    accrual::ConfigOutcome out = Parse({}, {{"QUEUE_MEMORY_MIB", bad}});
    ASSERT_TRUE(out.exit_status.has_value()) << bad;
    EXPECT_EQ(*out.exit_status, 2) << bad;
    EXPECT_EQ(out.stderr_text, std::string("invalid QUEUE_MEMORY_MIB \"") + bad +
                                   "\": want a whole number of mebibytes from 1 to 1048576\n");
  }
}

// Unset and empty both give 0, which stands for one thread per core. A written "0" is refused, so
// that setting is reached only by leaving the variable out.
TEST(ParseConfigTest, IOThreadsAreAWholeNumberOrOnePerCore) {
  EXPECT_EQ(Parse({}, {}).config.IOThreads, 0u);
  EXPECT_EQ(Parse({}, {{"IO_THREADS", ""}}).config.IOThreads, 0u);
  EXPECT_EQ(Parse({}, {{"IO_THREADS", "1"}}).config.IOThreads, 1u);
  EXPECT_EQ(Parse({}, {{"IO_THREADS", "1024"}}).config.IOThreads, 1024u);
  for (const char* bad : {"0", "-1", "2.5", "4 ", "1025", "99999999999999999999"}) {
    accrual::ConfigOutcome out = Parse({}, {{"IO_THREADS", bad}});
    ASSERT_TRUE(out.exit_status.has_value()) << bad;
    EXPECT_EQ(*out.exit_status, 2) << bad;
    EXPECT_EQ(out.stderr_text, std::string("invalid IO_THREADS \"") + bad +
                                   "\": want a whole number of threads from 1 to 1024\n");
  }
}

TEST(ParseConfigTest, UsageNamesTheProgramAsInvoked) {
  accrual::ConfigOutcome out = accrual::ParseConfig(
      "/usr/local/bin/accrual", {"-h"}, [](const char*) -> const char* { return nullptr; });
  EXPECT_EQ(out.stderr_text.substr(0, out.stderr_text.find('\n')),
            "Usage of /usr/local/bin/accrual:");
}

// DATABASE_URI is set but empty, so the value from --d=db remains, while RUN_ADDRESS overrides -a.
TEST(NewConfigTest, SetsTheFlagVariablesAndReadsTheEnvironment) {
  setenv("RUN_ADDRESS", ":7070", 1);
  setenv("DATABASE_URI", "", 1);
  setenv("LOG_LEVEL", "WARN", 1);
  // Arrays, not literals, because argv needs writable char pointers. The count passed below, 4,
  // leaves out the closing null.
  char prog[] = "accrual", a[] = "-a", addr[] = ":9090", d[] = "--d=db";
  char* argv[] = {prog, a, addr, d, nullptr};
  accrual::Config cfg = accrual::NewConfig(4, argv);
  // Removed once read, so that these values do not reach tests that run later in the same process.
  unsetenv("RUN_ADDRESS");
  unsetenv("DATABASE_URI");
  unsetenv("LOG_LEVEL");
  EXPECT_EQ(cfg.RunAddress, ":7070");
  EXPECT_EQ(cfg.DatabaseURI, "db");
  EXPECT_EQ(cfg.LogLevel, Level::Warn);
  // The global flag variables hold what the command line said, not the address that won.
  EXPECT_EQ(accrual::flagRunAddress, ":9090");
  EXPECT_EQ(accrual::flagDatabaseURI, "db");
}

// EXPECT_EXIT runs each call in a child process, so the exit does not end the test run, and
// matches the child's standard error against a pattern; hence the escaped dot.
TEST(NewConfigDeathTest, EndsTheProcessOnHelpAndErrors) {
  char prog[] = "./accrual", h[] = "-h", x[] = "-x";
  char* help[] = {prog, h, nullptr};
  char* bad[] = {prog, x, nullptr};
  EXPECT_EXIT(accrual::NewConfig(2, help), ::testing::ExitedWithCode(0), "^Usage of \\./accrual:");
  EXPECT_EXIT(accrual::NewConfig(2, bad), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of \\./accrual:");
}

}  // namespace
}  // namespace accrual
