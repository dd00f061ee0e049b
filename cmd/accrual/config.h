#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/logger.h"

namespace accrual {

// Config holds the settings read once at start.
struct Config {
  std::string RunAddress;   // host:port to listen on; an empty host means all interfaces
  std::string DatabaseURI;  // a PostgreSQL database to keep everything in; empty: memory
  logger::Level LogLevel = logger::Level::Info;
  // Memory the orders waiting for the calculator may hold (QUEUE_MEMORY_MIB);
  // intake waits for room beyond it.
  std::size_t QueueMemory = kDefaultQueueMemory;
  // host:port of the admin listener (ADMIN_ADDRESS): health, readiness and
  // metrics; empty opens none.
  std::string AdminAddress;
  // I/O threads to serve on (IO_THREADS); 0: one per core the process may
  // run on. For a process whose share of the machine is a CPU quota rather
  // than a set of cores.
  std::size_t IOThreads = 0;

  static constexpr std::size_t kDefaultQueueMemory = std::size_t{256} << 20;
  static constexpr std::size_t kMostIOThreads = 1024;
};

// The values given on the command line (or their defaults), before the
// environment overrides them.
extern std::string flagRunAddress;
extern std::string flagDatabaseURI;

// ConfigOutcome is what reading the settings came to: either the settings, or
// a request to end the process with exit_status after writing stderr_text.
struct ConfigOutcome {
  Config config;
  std::string flagRunAddress;
  std::string flagDatabaseURI;
  std::optional<int> exit_status;
  std::string stderr_text;
};

// Reads the settings from args (the arguments after the program name) and the
// environment seen through getenv, which returns nullptr for an unset name.
// program is the program path as invoked, shown in the usage listing.
ConfigOutcome ParseConfig(std::string_view program, const std::vector<std::string>& args,
                          const std::function<const char*(const char*)>& getenv);

// Reads the settings from the process's command line and environment and sets
// flagRunAddress and flagDatabaseURI. Help ends the process with status 0, a
// command-line error with status 2, after writing to standard error.
Config NewConfig(int argc, char** argv);

}  // namespace accrual
