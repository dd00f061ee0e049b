// Feeds the settings reader command lines and environments. The input is
// fields separated by NUL bytes: RUN_ADDRESS, DATABASE_URI and LOG_LEVEL (an
// empty field is unset), then the arguments after the program name.
//
// Checked: the outcome is settings, help (status 0) or a usage error (status 2)
// with its message and the usage listing; settings take a non-empty variable
// over its flag; and the flags read back the same when written out again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/accrual/config.h"
#include "fuzz/common/check.h"
#include "internal/logger/logger.h"

namespace accrual {
namespace {

constexpr std::string_view kProgram = "accrual";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

accrual::ConfigOutcome Parse(const std::vector<std::string>& args, const std::string env[3]) {
  return accrual::ParseConfig(kProgram, args, [env](const char* name) -> const char* {
    std::string_view n = name;
    int i = n == "RUN_ADDRESS" ? 0 : n == "DATABASE_URI" ? 1 : n == "LOG_LEVEL" ? 2 : -1;
    if (i < 0 || env[i].empty()) return nullptr;
    return env[i].c_str();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(data[i]));
    }
  }
  fields.resize(std::max<std::size_t>(fields.size(), 3));
  const std::string env[3] = {fields[0], fields[1], fields[2]};
  const std::vector<std::string> args(fields.begin() + 3, fields.end());

  accrual::ConfigOutcome out = Parse(args, env);
  const std::string usage = Parse({"-h"}, env).stderr_text;
  FUZZ_CHECK(StartsWith(usage, "Usage of accrual:\n"), "the usage listing lacks its title");

  if (out.exit_status) {
    FUZZ_CHECK(*out.exit_status == 0 || *out.exit_status == 2, "an unknown exit status");
    if (*out.exit_status == 0) {
      FUZZ_CHECK(out.stderr_text == usage, "help prints something other than the usage");
    } else {
      const std::string& text = out.stderr_text;
      FUZZ_CHECK(text.size() > usage.size() && text.ends_with("\n" + usage),
                 "a usage error without its message and the usage listing");
      std::string_view message(text.data(), text.size() - usage.size() - 1);
      FUZZ_CHECK(StartsWith(message, "bad flag syntax: ") ||
                     StartsWith(message, "flag provided but not defined: -") ||
                     StartsWith(message, "flag needs an argument: -"),
                 "an unknown usage error: " + std::string(message));
    }
    return 0;
  }

  FUZZ_CHECK(out.stderr_text.empty(), "settings read with something to print");
  const accrual::Config& c = out.config;
  FUZZ_CHECK(c.RunAddress == (env[0].empty() ? out.flagRunAddress : env[0]),
             "the listen address is neither the variable nor the flag");
  FUZZ_CHECK(c.DatabaseURI == (env[1].empty() ? out.flagDatabaseURI : env[1]),
             "the database location is neither the variable nor the flag");
  logger::Level want = env[2].empty() ? logger::Level::Info
                                      : logger::ParseLevel(env[2]).value_or(logger::Level::Info);
  FUZZ_CHECK(c.LogLevel == want, "the log level is not the variable's");

  // Written out again, in either syntax, the flags read back the same.
  const std::string none[3];
  for (bool joined : {true, false}) {
    std::vector<std::string> again;
    for (auto [name, value] : {std::pair{"a", &out.flagRunAddress}, {"d", &out.flagDatabaseURI}}) {
      if (joined) {
        again.push_back(std::string("-") + name + "=" + *value);
      } else {
        again.push_back(std::string("--") + name);
        again.push_back(*value);
      }
    }
    accrual::ConfigOutcome back = Parse(again, none);
    FUZZ_CHECK(!back.exit_status, "flags written out again were refused: " + back.stderr_text);
    FUZZ_CHECK(
        back.flagRunAddress == out.flagRunAddress && back.flagDatabaseURI == out.flagDatabaseURI,
        "flags written out again read back differently");
  }
  return 0;
}

}  // namespace accrual
