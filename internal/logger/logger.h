#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "internal/pkg/errs/errs.h"

namespace accrual::logger {

// Level is an entry's severity; a logger writes the entries at its level and
// above. Info is the zero value.
enum class Level : int8_t { Debug = -1, Info = 0, Warn, Error, DPanic, Panic, Fatal };

// The level's lower-case name ("debug", "info", ...); empty for a value outside
// the enumeration.
std::string_view LevelName(Level lvl);

// ParseLevel reads a level name as written, then lower-cased, so any letter
// case is accepted; the empty text means info. Any other word gives nullopt.
std::optional<Level> ParseLevel(std::string_view name);

// Field is one named text value attached to an entry.
struct Field {
  std::string_view key;
  std::string_view value;
};

// Clock gives the time stamped on an entry and used for sampling.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Output says where an installed logger writes and which clock it reads. The
// descriptors are borrowed, never closed.
struct Output {
  int fd = 2;        // log lines
  int error_fd = 2;  // the logger's own failures, such as a failed write
  Clock clock;       // empty means the system clock
};

class Core;

// Logger is the handle every component logs through. Until a core is installed
// it discards everything; installing a new core is safe while other threads
// write.
class Logger {
 public:
  constexpr Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Write(Level lvl, std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current());

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) {
    Write(Level::Debug, msg, fields, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) {
    Write(Level::Info, msg, fields, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) {
    Write(Level::Warn, msg, fields, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) {
    Write(Level::Error, msg, fields, loc);
  }

  // True when an entry at lvl would be considered for writing.
  bool Enabled(Level lvl) const;

  // Replaces the core; nullptr makes the logger discard again.
  void Install(std::shared_ptr<const Core> core);

 private:
  std::atomic<std::shared_ptr<const Core>> core_;
};

// Log is the process-wide logger.
extern Logger Log;

// Setup installs as Log a JSON-lines logger at level lvl writing to standard
// error. On failure Log stays as it was.
errs::Error Setup(Level lvl);

// SetupTo is Setup with the output and the clock chosen by the caller.
errs::Error SetupTo(Level lvl, const Output& out);

}  // namespace accrual::logger
