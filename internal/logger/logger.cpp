// Hand-written JSON-lines encoder and sampler: the line layout and the sampling
// policy are fixed byte for byte, and no library at hand writes exactly that.
#include "internal/logger/logger.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>

#include "internal/logger/stack.h"
#include "internal/pkg/jsoncodec/writer.h"
#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/text/ascii.h"
#include "internal/pkg/text/write_all.h"

namespace accrual::logger {

namespace {

constexpr int kMinLevel = static_cast<int>(Level::Debug);
constexpr int kMaxLevel = static_cast<int>(Level::Fatal);
constexpr int kLevelCount = kMaxLevel - kMinLevel + 1;

constexpr std::array<std::string_view, kLevelCount> kLevelNames = {
    "debug", "info", "warn", "error", "dpanic", "panic", "fatal"};

bool ValidLevel(Level lvl) {
  int n = static_cast<int>(lvl);
  return n >= kMinLevel && n <= kMaxLevel;
}

// A burst of one message is cut down to its first kFirst entries and then
// every kThereafter-th, per level and message, within each window.
constexpr uint64_t kFirst = 100;
constexpr uint64_t kThereafter = 100;
constexpr int64_t kWindowNanos = 1'000'000'000;
// Past this many distinct messages on one level, counters of finished windows
// are dropped so that varied messages cannot grow the table without end.
constexpr size_t kPruneAbove = 4096;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Counter {
  int64_t window_end = 0;
  uint64_t count = 0;
};

// Log lines are read by people and log tools, never embedded in a page: JSON's
// own escapes and no more.
void AppendString(std::string& out, std::string_view s) {
  jsoncodec::AppendQuoted(out, s, jsoncodec::Escaping::kMinimal);
}

void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  AppendString(out, key);
  out += ':';
  AppendString(out, value);
}

void AppendSeconds(std::string& out, int64_t unix_nanos) {
  // Whole seconds are exact in a double; adding the fraction separately keeps
  // a time such as .25 from reading as .2499998.
  double seconds = static_cast<double>(unix_nanos / 1'000'000'000) +
                   static_cast<double>(unix_nanos % 1'000'000'000) / 1e9;
  // Fixed notation with no precision given is the shortest text that reads
  // back as the same double, never in exponent form.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

void AppendCaller(std::string& out, const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    if (prev != std::string_view::npos) path.remove_prefix(prev + 1);
  }
  std::string caller(path);
  caller += ':';
  caller += std::to_string(loc.line());
  AppendString(out, caller);
}

// One frame per line, from the log call outward: the function (demangled when
// its name is known), then, indented, the module and offset that locate it.
// The logger's own frames are left out by starting at the return address into
// the code that called it.
std::string CaptureStack(void* caller_pc) {
  Frames frames;
  CaptureFrames(frames);
  int first = 0;
  for (int i = 0; i < frames.size; ++i) {
    if (frames.pc[i] == caller_pc) {
      first = i;
      break;
    }
  }
  return DescribeFrames(frames.pc + first, frames.size - first);
}

int64_t NanosSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

errs::Error CheckWritable(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) {
    return errs::Error::New("logger: descriptor " + std::to_string(fd) + ": " +
                            std::strerror(errno));
  }
  if ((flags & O_ACCMODE) == O_RDONLY) {
    return errs::Error::New("logger: descriptor " + std::to_string(fd) + " is read-only");
  }
  return {};
}

}  // namespace

// Core is an installed logger: its level, its output and the sampling state.
class Core {
 public:
  Core(Level lvl, const Output& out) : level_(lvl), out_(out) {
    if (!out_.clock) out_.clock = [] { return std::chrono::system_clock::now(); };
  }

  Level level() const { return level_; }

  void Write(Level lvl, std::string_view msg, std::initializer_list<Field> fields,
             const std::source_location& loc, void* caller_pc) const {
    int64_t now = NanosSinceEpoch(out_.clock());
    if (!Sample(lvl, msg, now)) return;

    std::string line;
    line.reserve(160 + msg.size());
    line += "{\"level\":";
    AppendString(line, LevelName(lvl));
    line += ",\"ts\":";
    AppendSeconds(line, now);
    line += ",\"caller\":";
    AppendCaller(line, loc);
    line += ",\"msg\":";
    AppendString(line, msg);
    for (const Field& f : fields) AppendMember(line, f.key, f.value);
    if (lvl >= Level::Error) {
      AppendMember(line, "stacktrace", CaptureStack(caller_pc));
    }
    line += "}\n";
    Emit(line, now);
  }

 private:
  bool Sample(Level lvl, std::string_view msg, int64_t now) const EXCLUDES(sampleMu_) {
    locks::MutexLock lock(&sampleMu_);
    auto& table = counters_[static_cast<int>(lvl) - kMinLevel];
    auto it = table.find(msg);
    if (it == table.end()) {
      if (table.size() >= kPruneAbove) {
        std::erase_if(table, [now](const auto& kv) { return kv.second.window_end <= now; });
      }
      it = table.emplace(std::string(msg), Counter{}).first;
    }
    Counter& c = it->second;
    if (now >= c.window_end) {
      c.window_end = now + kWindowNanos;
      c.count = 0;
    }
    uint64_t n = ++c.count;
    return n <= kFirst || (n - kFirst) % kThereafter == 0;
  }

  void Emit(std::string_view line, int64_t now) const {
    locks::MutexLock lock(&writeMu_);
    if (text::WriteAll(out_.fd, line)) return;
    int err = errno;
    std::time_t secs = static_cast<std::time_t>(now / 1'000'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &tm);
    std::string report = std::string(stamp) + " write error: " + std::strerror(err) + "\n";
    text::WriteAll(out_.error_fd, report);
  }

  Level level_;
  Output out_;
  mutable locks::Mutex sampleMu_;
  mutable std::array<std::unordered_map<std::string, Counter, StringHash, std::equal_to<>>,
                     kLevelCount>
      counters_ GUARDED_BY(sampleMu_);
  // Keeps lines whole when threads write at once.
  mutable locks::Mutex writeMu_;
};

constinit Logger Log;

std::string_view LevelName(Level lvl) {
  if (!ValidLevel(lvl)) return {};
  return kLevelNames[static_cast<int>(lvl) - kMinLevel];
}

std::optional<Level> ParseLevel(std::string_view name) {
  if (name.empty()) return Level::Info;
  auto lookup = [](std::string_view candidate) -> std::optional<Level> {
    for (int i = 0; i < kLevelCount; ++i) {
      if (kLevelNames[i] == candidate) return static_cast<Level>(i + kMinLevel);
    }
    return std::nullopt;
  };
  if (auto lvl = lookup(name)) return lvl;
  std::string lower;
  lower.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 2) == "\xc4\xb0") {
      // The dotted capital I lowers to a plain i ("PANİC").
      lower += 'i';
      ++i;
    } else {
      lower += text::LowerAscii(name[i]);
    }
  }
  return lookup(lower);
}

bool Logger::Enabled(Level lvl) const {
  auto core = core_.load(std::memory_order_acquire);
  return core != nullptr && ValidLevel(lvl) && lvl >= core->level();
}

[[gnu::noinline]] void Logger::Write(Level lvl, std::string_view msg,
                                     std::initializer_list<Field> fields,
                                     std::source_location loc) {
  // An entry with a level outside the enumeration has no name to write under.
  if (!ValidLevel(lvl)) return;
  auto core = core_.load(std::memory_order_acquire);
  if (core == nullptr || lvl < core->level()) return;
  core->Write(lvl, msg, fields, loc, __builtin_return_address(0));
}

void Logger::Install(std::shared_ptr<const Core> core) {
  core_.store(std::move(core), std::memory_order_release);
}

errs::Error Setup(Level lvl) { return SetupTo(lvl, Output{}); }

errs::Error SetupTo(Level lvl, const Output& out) {
  if (!ValidLevel(lvl)) {
    return errs::Error::New("logger: unknown level " + std::to_string(static_cast<int>(lvl)));
  }
  if (auto err = CheckWritable(out.fd)) return err;
  if (auto err = CheckWritable(out.error_fd)) return err;
  Log.Install(std::make_shared<const Core>(lvl, out));
  return {};
}

}  // namespace accrual::logger
