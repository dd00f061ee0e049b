/*
 * Checks the process-wide logger by pointing it at an in-memory file, logging through it, then
 * reading the file back and mostly parsing its lines as JSON. The fixture owns that file and a
 * hand-moved clock; a test picks a level with Install, or calls SetupTo itself when it needs other
 * descriptors or the system clock. The logger is one shared global, so it is uninstalled at the
 * end of a test. The clock drives more than timestamps: repeated messages are thinned out within
 * one-second windows, and the sampling tests step over the edge of a window by hand.
 */
#include "internal/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/src.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Outside the anonymous namespace so that its name is exported and shows in
// stack traces.
[[gnu::noinline]] void LogFromNamedFunction(accrual::logger::Level lvl) {
  accrual::logger::Log.Write(lvl, "from a named function", {{"k", "v"}});
  asm volatile("");  // keeps the call from becoming a tail jump
}

namespace accrual {
namespace {

using logger::Level;
using logger::Log;
namespace json = boost::json;

// An in-memory file that the logger writes to and the test reads back.
class Capture {
 public:
  // The file has no path and vanishes once its last descriptor is closed, so there is nothing to
  // delete afterwards.
  Capture() : fd_(memfd_create("log", 0)) {}
  ~Capture() { close(fd_); }
  int fd() const { return fd_; }

  // Reads with pread at an offset of its own, so the file position that the logger's writes
  // advance stays where it is. A plain read would move that position, which belongs to the open
  // file. A test can therefore read, log more and read again.
  std::string Text() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    while (true) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  // Text after the last newline is reported as a failure and left out: "a\nb" gives the single
  // line "a" and a failed test.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) {
        ADD_FAILURE() << "unterminated line: " << text.substr(start);
        break;
      }
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

 private:
  int fd_;
};

// A clock the test moves by hand.
struct FakeClock {
  // Shared because the logger is given the clock as a function object. The lambda copies the
  // pointer, so Set and Advance still reach the clock after it was handed over, and the counter
  // outlives this struct if the lambda does.
  std::shared_ptr<std::atomic<int64_t>> nanos = std::make_shared<std::atomic<int64_t>>(0);
  logger::Clock clock() const {
    auto n = nanos;
    return
        [n] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void Set(int64_t n) { nanos->store(n); }
  void Advance(int64_t n) { nanos->fetch_add(n); }
};

constexpr int64_t kSecond = 1'000'000'000;

// Boost.JSON objects iterate in insertion order, so the keys of a parsed line come back in the
// order they were written.
std::vector<std::string> Keys(const json::object& obj) {
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  return keys;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.Set(1765790443 * kSecond); }
  // Runs before the fixture's members are destroyed, so the logger is uninstalled while cap_ still
  // has its descriptor open.
  void TearDown() override { Log.Install(nullptr); }

  // Entries and the logger's own error reports both go to cap_. A failed ASSERT returns from this
  // helper only, so the test body would still run on.
  void Install(Level lvl) {
    auto err = logger::SetupTo(lvl, {cap_.fd(), cap_.fd(), clock_.clock()});
    ASSERT_TRUE(err.ok()) << err.message();
  }

  Capture cap_;
  FakeClock clock_;
};

// Runs first in its binary, before anything has set the logger up.
TEST(LoggerStartTest, DiscardsUntilSetup) {
  Capture err;
  // Setup takes no descriptors and writes to standard error, so descriptor 2 itself is swapped for
  // the memory file, with a duplicate kept to restore it.
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(err.fd(), 2), 2);
  Log.Error("before setup");
  EXPECT_FALSE(Log.Enabled(Level::Fatal));
  auto setup_err = logger::Setup(Level::Info);
  Log.Info("after setup", {{"k", "v"}});
  Log.Debug("below the level");
  // Standard error is put back before the checks below, because a failed ASSERT returns at once
  // and would leave descriptor 2 on the memory file for later tests.
  dup2(saved, 2);
  close(saved);
  Log.Install(nullptr);

  ASSERT_TRUE(setup_err.ok()) << setup_err.message();
  std::vector<std::string> lines = err.Lines();
  // Three calls leave one line: the entry from before the setup is dropped, not held back for
  // later, and the debug entry is below the level.
  ASSERT_EQ(lines.size(), 1u) << err.Text();
  json::object obj = json::parse(lines[0]).as_object();
  EXPECT_EQ(obj.at("msg").as_string(), "after setup");
  EXPECT_EQ(obj.at("k").as_string(), "v");
}

TEST_F(LoggerTest, WritesOneJsonObjectPerLineInFixedMemberOrder) {
  clock_.Set(1765790443 * kSecond + 250'000'000);
  Install(Level::Info);
  // Must stay directly above the Log call, since the caller member is expected to name the line of
  // that call.
  int line = __LINE__ + 1;
  Log.Info("starting HTTP server", {{"addr", ":8080"}});
  EXPECT_EQ(cap_.Text(),
            "{\"level\":\"info\",\"ts\":1765790443.25,\"caller\":\"logger/logger_test.cpp:" +
                std::to_string(line) + "\",\"msg\":\"starting HTTP server\",\"addr\":\":8080\"}\n");

  // The field names are not in alphabetical order, so a writer that sorted them would fail here.
  Log.Warn("several fields", {{"zeta", "1"}, {"alpha", "2"}, {"mid", "3"}});
  std::vector<std::string> lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  json::object obj = json::parse(lines[1]).as_object();
  EXPECT_EQ(Keys(obj),
            (std::vector<std::string>{"level", "ts", "caller", "msg", "zeta", "alpha", "mid"}));
  EXPECT_EQ(obj.at("level").as_string(), "warn");
}

// Near 1.77e9 neighbouring doubles lie about 2.4e-7 apart, so single nanoseconds are lost there: a
// fraction of .123456789 prints as .1234567, and .999999999 rounds up to the next whole second.
// Close to zero the doubles are dense enough for one nanosecond to show, and it must do so without
// an exponent.
TEST_F(LoggerTest, TimestampIsShortestPlainDecimal) {
  // Expected texts are the shortest round-trip forms of the double nearest to
  // nanos / 1e9.
  struct Case {
    int64_t nanos;
    std::string text;
  } cases[] = {
      {1, "0.000000001"},
      {999, "0.000000999"},
      {1'500'000'000, "1.5"},
      {1765790443000000000, "1765790443"},
      {1765790443100000000, "1765790443.1"},
      {1765790443123456789, "1765790443.1234567"},
      {1765790443250000000, "1765790443.25"},
      {1765790443999999999, "1765790444"},
      {-1'500'000'000, "-1.5"},
  };
  Install(Level::Info);
  for (const Case& c : cases) {
    clock_.Set(c.nanos);
    Log.Info("tick", {{"nanos", std::to_string(c.nanos)}});
  }
  std::vector<std::string> lines = cap_.Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  // The number is compared as text up to the next comma, because parsing it would hide a surplus
  // digit or an exponent.
  std::regex ts_re("\"ts\":([^,]*),");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, ts_re)) << lines[i];
    EXPECT_EQ(m[1].str(), cases[i].text) << "nanos " << cases[i].nanos;
  }
}

TEST_F(LoggerTest, TimestampFollowsTheSystemClock) {
  // With an empty clock the logger falls back to the system clock.
  ASSERT_TRUE(logger::SetupTo(Level::Info, {cap_.fd(), cap_.fd(), {}}).ok());
  double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Log.Info("now");
  std::vector<std::string> lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex("\"ts\":([0-9]+(\\.[0-9]+)?),")))
      << lines[0];
  double ts = 0;
  std::string text = m[1].str();
  auto res = std::from_chars(text.data(), text.data() + text.size(), ts);
  ASSERT_EQ(res.ptr, text.data() + text.size());
  // Five seconds of slack keep a slow machine from failing the test, while a wrong unit or epoch
  // would still be far outside it.
  EXPECT_NEAR(ts, before, 5.0);
}

TEST_F(LoggerTest, EscapesControlCharactersAndInvalidUtf8) {
  Install(Level::Info);
  std::string msg =
      "q\" b\\ n\n r\r t\t c\x01\x1f del\x7f "
      "ok:\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd "
      "bad:\xff|\xe2\x82|\xed\xa0\x80|\xc0\xaf|\xf4\x90\x80\x80|\x80";
  Log.Info(msg, {{"k\"\n", "\x02\xfe"}});
  std::vector<std::string> lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string want_msg =
      "\"msg\":\"q\\\" b\\\\ n\\n r\\r t\\t c\\u0001\\u001f del\x7f "
      "ok:\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd "
      "bad:\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd|\\ufffd\\ufffd|"
      "\\ufffd\\ufffd\\ufffd\\ufffd|\\ufffd\"";
  EXPECT_NE(lines[0].find(want_msg), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(",\"k\\\"\\n\":\"\\u0002\\ufffd\"}"), std::string::npos) << lines[0];
  // Whatever went in, the line is valid JSON.
  EXPECT_NO_THROW(json::parse(lines[0]));
}

TEST_F(LoggerTest, StacktraceFromErrorLevelUp) {
  Install(Level::Debug);
  for (Level lvl : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::DPanic,
                    Level::Panic, Level::Fatal}) {
    // The logger only writes, even at fatal: ending the process is the caller's call.
    LogFromNamedFunction(lvl);
  }
  std::vector<std::string> lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 7u);
  const char* names[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
  for (size_t i = 0; i < lines.size(); ++i) {
    json::object obj = json::parse(lines[i]).as_object();
    EXPECT_EQ(obj.at("level").as_string(), names[i]);
    // Index 3 is "error", the lowest level that carries a stack trace.
    bool want_stack = i >= 3;
    EXPECT_EQ(obj.contains("stacktrace"), want_stack) << lines[i];
    if (!want_stack) continue;
    EXPECT_EQ(Keys(obj).back(), "stacktrace");
    std::string stack(obj.at("stacktrace").as_string());
    // Starts at the function that logged, not inside the logger.
    EXPECT_EQ(stack.rfind("LogFromNamedFunction(accrual::logger::Level)\n", 0), 0u) << stack;
    EXPECT_EQ(stack.find("logger::Logger"), std::string::npos) << stack;
  }
}

TEST_F(LoggerTest, WritesOnlyAtItsLevelAndAbove) {
  struct Case {
    Level setting;
    std::vector<std::string> written;
  } cases[] = {
      {Level::Debug, {"debug", "info", "warn", "error"}},
      {Level::Info, {"info", "warn", "error"}},
      {Level::Warn, {"warn", "error"}},
      {Level::Fatal, {}},
  };
  for (const Case& c : cases) {
    Capture cap;
    ASSERT_TRUE(logger::SetupTo(c.setting, {cap.fd(), cap.fd(), clock_.clock()}).ok());
    Log.Debug("debug");
    Log.Info("info");
    Log.Warn("warn");
    Log.Error("error");
    std::vector<std::string> got;
    for (const std::string& line : cap.Lines()) {
      got.emplace_back(json::parse(line).as_object().at("msg").as_string());
    }
    EXPECT_EQ(got, c.written) << "level " << logger::LevelName(c.setting);
    // Comparing levels with <= relies on the enumerators rising with severity.
    EXPECT_EQ(Log.Enabled(Level::Info), c.setting <= Level::Info);
  }
}

// The four bad setups have an unknown level, a negative descriptor, a descriptor open only for
// reading and a number not expected to be open. Three of them ask for Debug, so the debug entry
// dropped afterwards shows that the old level is still in force as well as the old output.
TEST_F(LoggerTest, FailedSetupKeepsTheInstalledLogger) {
  Install(Level::Info);
  int read_only = open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  Capture other;
  EXPECT_FALSE(logger::SetupTo(static_cast<Level>(9), {other.fd(), other.fd(), {}}).ok());
  EXPECT_FALSE(logger::SetupTo(Level::Debug, {-1, other.fd(), {}}).ok());
  EXPECT_FALSE(logger::SetupTo(Level::Debug, {read_only, other.fd(), {}}).ok());
  EXPECT_FALSE(logger::SetupTo(Level::Debug, {other.fd(), 12345, {}}).ok());
  close(read_only);
  Log.Debug("dropped at info");
  Log.Info("kept");
  EXPECT_EQ(other.Text(), "");
  ASSERT_EQ(cap_.Lines().size(), 1u);
  EXPECT_NE(cap_.Text().find("\"msg\":\"kept\""), std::string::npos);
}

// Writes to /dev/full fail with "no space left", so the entry is lost and a report of the failure
// must reach the second descriptor instead.
TEST_F(LoggerTest, ReportsItsOwnWriteFailures) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ASSERT_TRUE(logger::SetupTo(Level::Info, {full, cap_.fd(), clock_.clock()}).ok());
  Log.Info("lost");
  close(full);
  std::string text = cap_.Text();
  EXPECT_NE(text.find(" write error: "), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

// Tells which entries survived sampling: the tests number their entries in the field "i", and this
// collects the numbers in written order. Levels are not told apart, and a matching line without
// "i" makes at() throw.
std::vector<int> WrittenIndexes(const Capture& cap, std::string_view msg) {
  std::vector<int> out;
  for (const std::string& line : cap.Lines()) {
    json::object obj = json::parse(line).as_object();
    if (obj.at("msg").as_string() == msg)
      out.push_back(std::stoi(std::string(obj.at("i").as_string())));
  }
  return out;
}

// The sampling rule for entries from..to that fall in one window: the first 100 are written, then
// each one whose position is a multiple of 100. Expected(201, 450) gives 201 to 300 and then 400,
// which is position 200.
std::vector<int> Expected(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) {
    int k = n - from + 1;
    if (k <= 100 || k % 100 == 0) out.push_back(n);
  }
  return out;
}

// Counters are kept per pair of level and message. The info "burst" writes 100 entries plus those
// at 200, 300 and so on to 1000, which makes 109; "other" and the warn "burst" stop at 150 and
// write 100 each.
TEST_F(LoggerTest, SamplesBurstsPerLevelAndMessage) {
  Install(Level::Info);
  for (int i = 1; i <= 1000; ++i) {
    Log.Info("burst", {{"i", std::to_string(i)}});
    if (i <= 150) Log.Info("other", {{"i", std::to_string(i)}});
    if (i <= 150) Log.Warn("burst", {{"i", std::to_string(i)}});
  }
  EXPECT_EQ(cap_.Lines().size(), 109u + 100u + 100u);
  EXPECT_EQ(WrittenIndexes(cap_, "burst").size(), 209u);
  std::vector<int> info_burst;
  for (const std::string& line : cap_.Lines()) {
    json::object obj = json::parse(line).as_object();
    if (obj.at("msg").as_string() == "burst" && obj.at("level").as_string() == "info") {
      info_burst.push_back(std::stoi(std::string(obj.at("i").as_string())));
    }
  }
  EXPECT_EQ(info_burst, Expected(1, 1000));
  EXPECT_EQ(WrittenIndexes(cap_, "other"), Expected(1, 150));
}

TEST_F(LoggerTest, SamplingWindowLastsOneSecond) {
  Install(Level::Info);
  for (int i = 1; i <= 150; ++i) Log.Info("m", {{"i", std::to_string(i)}});
  clock_.Advance(kSecond - 1);  // still the same window
  for (int i = 151; i <= 200; ++i) Log.Info("m", {{"i", std::to_string(i)}});
  clock_.Advance(1);  // a new window counts from the start again
  for (int i = 201; i <= 450; ++i) Log.Info("m", {{"i", std::to_string(i)}});
  std::vector<int> want = Expected(1, 200);
  for (int n : Expected(201, 450)) want.push_back(n);
  EXPECT_EQ(WrittenIndexes(cap_, "m"), want);
}

// Five thousand other messages arrive within the same second as "m". Its counter must survive
// them, so entry 200 is still the 200th and gets written; a counter that was evicted or shared
// would change which entries appear.
TEST_F(LoggerTest, ManyDistinctMessagesDoNotResetLiveCounters) {
  Install(Level::Info);
  for (int i = 1; i <= 150; ++i) Log.Info("m", {{"i", std::to_string(i)}});
  clock_.Advance(kSecond / 2);
  for (int i = 0; i < 5000; ++i) Log.Info("distinct " + std::to_string(i), {{"i", "0"}});
  for (int i = 151; i <= 200; ++i) Log.Info("m", {{"i", std::to_string(i)}});
  EXPECT_EQ(WrittenIndexes(cap_, "m"), Expected(1, 200));
  EXPECT_EQ(cap_.Lines().size(), 5000u + 101u);
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  // A pipe splits writes larger than its atomic size, so unserialised writers
  // would interleave here.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string read_back;
  // Has to drain the pipe while the writers run: 800 entries of 20,000 bytes are about 16 MB, far
  // more than a pipe holds, and the writers would block for good.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) read_back.append(buf, static_cast<size_t>(n));
  });
  ASSERT_TRUE(logger::SetupTo(Level::Info, {fds[1], fds[1], {}}).ok());
  // Each thread has its own message, and 100 is the number written before sampling starts. With
  // more entries some could be dropped, as all of them may fall within one second.
  constexpr int kThreads = 8, kEntries = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      std::string payload(20000, static_cast<char>('a' + t));
      std::string msg = "writer " + std::to_string(t);
      for (int i = 0; i < kEntries; ++i) Log.Info(msg, {{"payload", payload}});
    });
  }
  for (auto& w : writers) w.join();
  Log.Install(nullptr);
  // The reader's loop ends only when no write end is left open, so the logger is uninstalled and
  // this end closed before the join. After the join read_back can be used without a lock.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  int lines = 0;
  std::vector<int> per_thread(kThreads);
  size_t start = 0;
  while (start < read_back.size()) {
    size_t nl = read_back.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    json::object obj = json::parse(read_back.substr(start, nl - start)).as_object();
    // Skips the seven characters of "writer " to get the thread number.
    int t = std::stoi(std::string(obj.at("msg").as_string()).substr(7));
    ASSERT_EQ(obj.at("payload").as_string(), std::string(20000, static_cast<char>('a' + t)));
    ++per_thread[t];
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, kThreads * kEntries);
  for (int n : per_thread) EXPECT_EQ(n, kEntries);
}

TEST(LevelTest, ParseLevel) {
  struct Case {
    std::string text;
    std::optional<Level> want;
  } cases[] = {
      {"", Level::Info},
      {"debug", Level::Debug},
      {"DEBUG", Level::Debug},
      {"Debug", Level::Debug},
      {"info", Level::Info},
      {"warn", Level::Warn},
      {"WaRn", Level::Warn},
      {"error", Level::Error},
      {"dpanic", Level::DPanic},
      {"PANIC", Level::Panic},
      {"fatal", Level::Fatal},
      {"PAN\xc4\xb0"
       "C",
       Level::Panic},
      {"warning", std::nullopt},
      {"verbose", std::nullopt},
      {" info", std::nullopt},
      {"info ", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(logger::ParseLevel(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace accrual
