// Hand-written flag parser: no library at hand accepts exactly this syntax
// (one or two dashes, values after "=" or in the next argument) with these
// messages and this usage listing.
#include "cmd/accrual/config.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "internal/pkg/jsoncodec/writer.h"
#include "internal/pkg/text/write_all.h"

namespace accrual {

// Turns the command line and the environment into the service's settings. ParseConfig does the
// work without touching the process: it starts from the defaults in kFlags, lets arguments replace
// them, then lets environment variables override those. Anything that should end the process comes
// back as an exit status and text, which NewConfig alone acts on. NewConfig also copies the flag
// values into the two globals, which therefore never show an environment override.
std::string flagRunAddress;
std::string flagDatabaseURI;

namespace {

// A text flag: its name, help text and default, in name order.
struct FlagDef {
  std::string_view name;
  std::string_view help;
  std::string_view default_value;
  // Pointer to the member that receives the value, so defaults and parsed values are stored by one
  // loop with no case per flag.
  std::string ConfigOutcome::*target;
};

constexpr FlagDef kFlags[] = {
    {"a", "address to run HTTP server", ":8080", &ConfigOutcome::flagRunAddress},
    {"d", "URI to database", "", &ConfigOutcome::flagDatabaseURI},
};

std::string Usage(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const FlagDef& f : kFlags) {
    text += "  -";
    text += f.name;
    text += " string\n    \t";
    text += f.help;
    if (!f.default_value.empty()) {
      text += " (default ";
      // The defaults above are printable text, which any quoting leaves as it
      // is but for quotes and backslashes.
      jsoncodec::AppendQuoted(text, f.default_value, jsoncodec::Escaping::kMinimal);
      text += ")";
    }
    text += "\n";
  }
  return text;
}

const FlagDef* FindFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Empty counts as unset.
std::optional<std::string> Env(const std::function<const char*(const char*)>& getenv,
                               const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The whole number text holds, from 1 to most; none for anything else.
std::optional<std::size_t> WholeNumber(const std::string& text, std::size_t most) {
  // from_chars takes no sign or leading space for an unsigned type and reports overflow through
  // ec. The check on end rejects trailing characters: "12x" parses 12 but stops before the x, so
  // it yields none.
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0 || n > most) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

ConfigOutcome ParseConfig(std::string_view program, const std::vector<std::string>& args,
                          const std::function<const char*(const char*)>& getenv) {
  ConfigOutcome out;
  for (const FlagDef& f : kFlags) out.*f.target = std::string(f.default_value);

  auto fail = [&](std::string message) {
    out.exit_status = 2;
    out.stderr_text = std::move(message) + "\n" + Usage(program);
    return out;
  };

  for (size_t i = 0; i < args.size();) {
    std::string_view arg = args[i];
    // The first argument that is not a flag, a lone "-" included, ends the parsing; nothing after
    // it is read.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    // Rejects forms such as "---a" and "-=x". The search for "=" below can then start at index 1,
    // with a name of at least one character.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    // Stepping past the flag first makes args[i] the candidate for its value.
    ++i;
    std::optional<std::string_view> value;
    // Splits at the first "=" only: "-d=x=y" gives name "d" and value "x=y", while "-a=" gives an
    // empty value that still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* flag = FindFlag(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        out.exit_status = 0;
        out.stderr_text = Usage(program);
        return out;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-a -d" sets a to "-d".
      value = args[i++];
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    out.*flag->target = std::string(*value);
  }

  out.config.RunAddress = Env(getenv, "RUN_ADDRESS").value_or(out.flagRunAddress);
  out.config.DatabaseURI = Env(getenv, "DATABASE_URI").value_or(out.flagDatabaseURI);
  out.config.LogLevel = logger::Level::Info;
  if (auto text = Env(getenv, "LOG_LEVEL")) {
    // An unrecognised level falls back to Info, unlike the numeric settings below, which end the
    // process.
    out.config.LogLevel = logger::ParseLevel(*text).value_or(logger::Level::Info);
  }
  out.config.AdminAddress = Env(getenv, "ADMIN_ADDRESS").value_or("");
  if (auto text = Env(getenv, "QUEUE_MEMORY_MIB")) {
    // Up to a tebibyte, which no machine this runs on gives a queue.
    auto mib = WholeNumber(*text, std::size_t{1} << 20);
    if (!mib) {
      out.exit_status = 2;
      out.stderr_text = "invalid QUEUE_MEMORY_MIB \"" + *text +
                        "\": want a whole number of mebibytes from 1 to 1048576\n";
      return out;
    }
    // Mebibytes to bytes: 256 becomes 268435456. The bound checked above keeps the result within
    // 2^40.
    out.config.QueueMemory = *mib << 20;
  }
  if (auto text = Env(getenv, "IO_THREADS")) {
    auto threads = WholeNumber(*text, Config::kMostIOThreads);
    if (!threads) {
      out.exit_status = 2;
      out.stderr_text =
          "invalid IO_THREADS \"" + *text + "\": want a whole number of threads from 1 to 1024\n";
      return out;
    }
    out.config.IOThreads = *threads;
  }
  return out;
}

Config NewConfig(int argc, char** argv) {
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ConfigOutcome out =
      ParseConfig(program, args, [](const char* name) { return std::getenv(name); });
  flagRunAddress = out.flagRunAddress;
  flagDatabaseURI = out.flagDatabaseURI;
  if (out.exit_status) {
    text::WriteAll(STDERR_FILENO, out.stderr_text);
    std::exit(*out.exit_status);
  }
  return out.config;
}

}  // namespace accrual
