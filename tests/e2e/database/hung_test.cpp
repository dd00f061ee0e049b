// The database stops answering under a running service (its processes
// stopped: to the service, a server that accepts and never replies, as a hung
// machine or a network that drops everything would be): every request is
// answered within a few seconds, clients that go away take their connections
// with them, and nothing accepted is lost.
//
// It stops the throwaway cluster every database test shares, so CTest runs it
// alone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/database/orders.h"
#include "tests/e2e/harness/harness.h"
#include "tests/e2e/orders/api.h"
#include "tests/unit/pg/testdb.h"

namespace accrual {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The processes of the cluster whose data folder is data: the postmaster
// (first line of postmaster.pid) and its children.
std::vector<pid_t> clusterProcesses(const std::string& data) {
  std::ifstream pidFile(data + "/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) return {};
  std::vector<pid_t> pids{postmaster};
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (name) state ppid ...: the name may hold spaces, so read after ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == postmaster) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

// FrozenCluster stops every process of the cluster for its lifetime and lets
// them go on at the latest when it goes, whatever the test did meanwhile.
class FrozenCluster {
 public:
  explicit FrozenCluster(const std::string& data) : pids_(clusterProcesses(data)) {
    // The postmaster first, so that it starts no process the list misses.
    frozen_ = !pids_.empty();
    for (pid_t pid : pids_) frozen_ = ::kill(pid, SIGSTOP) == 0 && frozen_;
  }
  ~FrozenCluster() { Thaw(); }
  FrozenCluster(const FrozenCluster&) = delete;
  FrozenCluster& operator=(const FrozenCluster&) = delete;

  bool frozen() const { return frozen_; }
  void Thaw() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) ::kill(*it, SIGCONT);
    frozen_ = false;
  }

 private:
  std::vector<pid_t> pids_;
  bool frozen_ = false;
};

// The descriptors the process holds open.
int openDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// What the clients saw: every answer's status and how long it took.
struct Tally {
  std::mutex mu;
  std::map<std::string, dbtest::Sample> accepted, uncertain;
  std::map<int, int> statuses;
  Clock::duration longest{};
  int unanswered = 0;
  int unexpected = 0;

  void Note(const std::optional<e2e::Response>& r, Clock::duration took,
            const std::string& expected500) {
    std::lock_guard lock(mu);
    longest = std::max(longest, took);
    if (!r) {
      ++unanswered;
      return;
    }
    ++statuses[r->status];
    if (r->status == 500 && r->body != expected500) {
      ++unexpected;
      ADD_FAILURE() << "a 500 that is not the documented one: " << r->raw;
    }
  }
};

std::chrono::milliseconds millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

TEST(DatabaseOutage, AHungDatabaseCostsBoundedWaitsAndDescriptors) {
  PGTEST_REQUIRE_DATABASE();
  const char* data = std::getenv("ACCRUAL_TEST_PG_DATA");
  if (data == nullptr || *data == '\0') {
    GTEST_SKIP() << "ACCRUAL_TEST_PG_DATA is unset: only the throwaway cluster of "
                    "scripts/with-postgres.sh is ever stopped";
  }
  e2e::Database db;
  e2e::Service svc(dbtest::OnDatabase(db));
  const uint16_t port = svc.port();
  dbtest::RegisterRules(port);
  for (uint64_t base = 10; base < 20; ++base) {
    api::expectEmpty(api::postOrder(port, dbtest::SampleOrder(base).body), 202);
  }
  const int descriptorsBefore = openDescriptors(svc.pid());
  ASSERT_GT(descriptorsBefore, 0);

  constexpr int kGetters = 50, kPosters = 50, kLeavers = 10, kRegistrars = 10;
  constexpr auto kFrozenFor = 15s;
  const std::string unavailablePost = "cannot create new accrual: database unavailable\n";
  const std::string unavailableGet = "cannot read accrual: database unavailable\n";
  const std::string unavailableRule = "cannot register new mechanic: database unavailable\n";
  Tally posts, gets, rules;
  std::atomic<bool> stop{false};
  std::atomic<int> left{0}, mostDescriptors{descriptorsBefore};
  std::vector<std::thread> clients;

  FrozenCluster frozen(data);
  ASSERT_TRUE(frozen.frozen()) << "cannot stop the database server's processes";
  const auto thawAt = Clock::now() + kFrozenFor;

  for (int i = 0; i < kPosters; ++i) {
    clients.emplace_back([&, i] {
      for (uint64_t base = 1'000'000 + i * 10'000; !stop; ++base) {
        dbtest::Sample s = dbtest::SampleOrder(base);
        const auto start = Clock::now();
        auto r = e2e::TryDo(port, "POST", "/api/orders", s.body, api::kJSON);
        posts.Note(r, Clock::now() - start, unavailablePost);
        std::lock_guard lock(posts.mu);
        if (r && r->status == 202) {
          posts.accepted.emplace(s.number, std::move(s));
        } else {
          posts.uncertain.emplace(s.number, std::move(s));
        }
      }
    });
  }
  for (int i = 0; i < kGetters; ++i) {
    clients.emplace_back([&, i] {
      // Numbers that pass the check and were never registered: only the
      // database can tell.
      for (uint64_t base = 5'000'000 + i * 10'000; !stop; ++base) {
        const auto start = Clock::now();
        auto r = e2e::TryDo(port, "GET", "/api/orders/" + dbtest::LuhnNumber(base));
        gets.Note(r, Clock::now() - start, unavailableGet);
      }
    });
  }
  for (int i = 0; i < kRegistrars; ++i) {
    clients.emplace_back([&, i] {
      for (int k = 0; !stop; ++k) {
        const std::string body = R"({"match":"hung-)" + std::to_string(i) + "-" +
                                 std::to_string(k) + R"(","reward":1,"reward_type":"pt"})";
        const auto start = Clock::now();
        auto r = e2e::TryDo(port, "POST", "/api/goods", body, api::kJSON);
        rules.Note(r, Clock::now() - start, unavailableRule);
      }
    });
  }
  for (int i = 0; i < kLeavers; ++i) {
    clients.emplace_back([&, i] {
      for (uint64_t base = 8'000'000 + i * 100'000; !stop; ++base) {
        e2e::Conn c(port, /*quiet=*/true);
        const std::string number = dbtest::LuhnNumber(base);
        const std::string body = R"({"order":")" + number + R"(","goods":[]})";
        const std::string request =
            base % 2 ? "GET /api/orders/" + number + " HTTP/1.1\r\nHost: a\r\n\r\n"
                     : "POST /api/orders HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                       "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        if (c.Send(request)) ++left;
        c.Close();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::thread watcher([&] {
    while (!stop) {
      int n = openDescriptors(svc.pid());
      for (int m = mostDescriptors; n > m && !mostDescriptors.compare_exchange_weak(m, n);) {
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  // Requests that need no database are answered at once meanwhile.
  std::this_thread::sleep_for(4s);
  for (const auto& [what, send] :
       std::vector<std::pair<std::string, std::function<e2e::Response()>>>{
           {"an invalid number", [&] { return api::postOrder(port, R"({"order":"12345"})"); }},
           {"a look-up of an invalid number", [&] { return api::getOrder(port, "12345"); }},
       }) {
    const auto start = Clock::now();
    e2e::Response r = send();
    EXPECT_NE(r.status, 500) << what << ": " << r.raw;
    EXPECT_LT(Clock::now() - start, 1s) << what;
  }
  EXPECT_TRUE(svc.WaitForStderr("\"msg\":\"database unavailable\"", 6s)) << svc.Stderr();

  std::this_thread::sleep_until(thawAt);
  frozen.Thaw();
  // The clients go on for a while with the database back: orders are
  // accepted again, and must be kept.
  std::this_thread::sleep_for(4s);
  stop = true;
  for (auto& t : clients) t.join();
  watcher.join();

  const int most = mostDescriptors;
  std::cout << "hung database for " << kFrozenFor.count()
            << " s (and 4 s after): " << posts.accepted.size() << " orders accepted, "
            << posts.uncertain.size() << " refused; longest POST " << millis(posts.longest).count()
            << " ms, longest GET " << millis(gets.longest).count() << " ms, longest rule "
            << millis(rules.longest).count() << " ms; " << left
            << " requests left behind by their clients; descriptors " << descriptorsBefore
            << " before, " << most << " at most\n";
  for (Tally* t : {&posts, &gets, &rules}) {
    EXPECT_EQ(t->unanswered, 0);
    EXPECT_LT(t->longest, 6s);
    for (const auto& [status, count] : t->statuses) {
      // A rule whose commit was under way at its deadline is registered
      // all the same: its client's retry would then be a 409.
      EXPECT_TRUE(status == 202 || status == 200 || status == 204 || status == 409 || status == 500)
          << count << " answered " << status;
    }
  }
  EXPECT_GT(posts.statuses[500], 0) << "no request waited for the stopped database";
  EXPECT_GT(rules.statuses[500], 0) << "no registration waited for the stopped database";
  EXPECT_GT(rules.statuses[200], 0) << "no rule registered once the database was back";
  EXPECT_GT(posts.statuses[202], 0) << "no order accepted once the database was back";
  EXPECT_GT(left.load(), 100);
  // Each client holds one connection at a time, and those that left hold
  // none: had their requests waited out the deadline, there would be
  // hundreds more, and thousands with no deadline.
  EXPECT_LT(most, descriptorsBefore + kGetters + kPosters + kLeavers + kRegistrars + 100);

  // Back by itself: every accepted order ends right, and the refused ones
  // were either kept whole or not at all.
  dbtest::ExpectAllEndRight(port, posts.accepted, 60s);
  // Most refusals came at once, while the pool knew the database away; a
  // sample of them is enough to read back.
  std::map<std::string, dbtest::Sample> sample;
  int i = 0;
  for (auto& [number, s] : posts.uncertain) {
    if (i++ % std::max<std::size_t>(1, posts.uncertain.size() / 1000) == 0)
      sample.emplace(number, s);
  }
  dbtest::ExpectKeptOnesEndRight(port, sample, 60s);
  EXPECT_TRUE(svc.WaitForStderr("\"msg\":\"database available again\"", 10s)) << svc.Stderr();
}

}  // namespace
}  // namespace accrual
