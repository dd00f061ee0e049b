// The database goes away for a while under a running service: requests that
// need it fail with 500 meanwhile, the service goes on and recovers by itself
// once the database is back, and nothing it accepted is lost.
//
// It stops the throwaway cluster every database test shares, so CTest runs it
// alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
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

// Runs the cluster's pg_ctl command with args; true when it succeeded.
bool pgCtl(const std::string& command, std::vector<std::string> args) {
  args.insert(args.begin(), command);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// StoppedCluster stops the database server for its lifetime and starts it
// again at the latest when it goes, whatever the test did meanwhile.
class StoppedCluster {
 public:
  explicit StoppedCluster(std::string command) : command_(std::move(command)) {
    stopped_ = pgCtl(command_, {"stop", "-m", "fast", "-w", "-t", "30"});
  }
  ~StoppedCluster() { EXPECT_TRUE(Start()) << "the database server did not start again"; }
  StoppedCluster(const StoppedCluster&) = delete;
  StoppedCluster& operator=(const StoppedCluster&) = delete;

  bool stopped() const { return stopped_; }
  // Starts the server again; true once it runs.
  bool Start() {
    if (stopped_) stopped_ = !pgCtl(command_, {"start", "-w", "-t", "60"});
    return !stopped_;
  }

 private:
  std::string command_;
  bool stopped_ = false;
};

// A client posting orders one after another until told to stop, keeping
// every answer.
class Poster {
 public:
  Poster(uint16_t port, uint64_t firstBase)
      : thread_([this, port, firstBase] {
          for (uint64_t base = firstBase; !stop_; ++base) {
            dbtest::Sample s = dbtest::SampleOrder(base);
            e2e::Response r = api::postOrder(port, s.body);
            std::lock_guard lock(mu_);
            failures_ += r.status == 500;
            answers_.emplace_back(std::move(s), std::move(r));
            changed_.notify_all();
          }
        }) {}
  ~Poster() { Stop(); }

  // Waits until a request answered 500; false after timeout.
  bool WaitForFailure(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return failures_ > 0; });
  }
  // Stops and gives every order sent with its answer.
  std::vector<std::pair<dbtest::Sample, e2e::Response>> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::move(answers_);
  }

 private:
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  int failures_ = 0;
  std::vector<std::pair<dbtest::Sample, e2e::Response>> answers_;
  std::thread thread_;  // last: it uses the members above
};

TEST(DatabaseOutage, RequestsFailMeanwhileAndNothingAcceptedIsLost) {
  PGTEST_REQUIRE_DATABASE();
  const char* ctl = std::getenv("ACCRUAL_TEST_PG_CTL");
  if (ctl == nullptr || *ctl == '\0') {
    GTEST_SKIP() << "ACCRUAL_TEST_PG_CTL is unset: only the throwaway cluster of "
                    "scripts/with-postgres.sh is ever stopped";
  }
  e2e::Database db;
  e2e::Service svc(dbtest::OnDatabase(db));
  const uint16_t port = svc.port();
  dbtest::RegisterRules(port);

  std::map<std::string, dbtest::Sample> accepted, refused;
  for (uint64_t base = 10; base < 40; ++base) {
    dbtest::Sample s = dbtest::SampleOrder(base);
    api::expectEmpty(api::postOrder(port, s.body), 202);
    accepted.emplace(s.number, std::move(s));
  }

  // One client posts orders all along, before, during and after the outage.
  Poster poster(port, 100000);
  {
    StoppedCluster down(ctl);
    ASSERT_TRUE(down.stopped()) << "cannot stop the database server with " << ctl;

    dbtest::ExpectErrorStartingWith(api::postOrder(port, dbtest::SampleOrder(50).body), 500,
                                    "cannot create new accrual: ");
    dbtest::ExpectErrorStartingWith(api::getOrder(port, dbtest::LuhnNumber(51)), 500,
                                    "cannot read accrual: ");
    dbtest::ExpectErrorStartingWith(
        api::postGoods(port, R"({"match":"radio","reward":1,"reward_type":"pt"})"), 500,
        "cannot register new mechanic: ");
    EXPECT_TRUE(svc.WaitForStderr("\"msg\":\"database unavailable\"", 10s)) << svc.Stderr();
    EXPECT_TRUE(poster.WaitForFailure(15s))
        << "the client saw no failure while the database was away";
    ASSERT_TRUE(down.Start()) << "the database server did not start again";
  }

  // Back by itself: new orders are accepted again within a while.
  bool recovered = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (uint64_t base = 200; !recovered && std::chrono::steady_clock::now() < deadline; ++base) {
    dbtest::Sample s = dbtest::SampleOrder(base);
    e2e::Response r = api::postOrder(port, s.body);
    if (r.status == 202) {
      recovered = true;
      accepted.emplace(s.number, std::move(s));
    } else {
      dbtest::ExpectErrorStartingWith(r, 500, "cannot create new accrual: ");
      refused.emplace(s.number, std::move(s));
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(recovered) << "no order accepted 30 s after the database came back:\n"
                         << svc.Stderr();
  EXPECT_TRUE(svc.WaitForStderr("\"msg\":\"database available again\"", 10s)) << svc.Stderr();

  for (auto& [s, r] : poster.Stop()) {
    SCOPED_TRACE(s.number);
    if (r.status == 202) {
      accepted.emplace(s.number, std::move(s));
    } else {
      dbtest::ExpectErrorStartingWith(r, 500, "cannot create new accrual: ");
      refused.emplace(s.number, std::move(s));
    }
  }

  dbtest::ExpectAllEndRight(port, accepted, 30s);
  dbtest::ExpectKeptOnesEndRight(port, refused, 30s);

  // The rules outlived the outage, and new ones are taken.
  api::expectError(api::postGoods(port, R"({"match":"kettle","reward":10,"reward_type":"%"})"), 409,
                   "mechanic already registered");
  api::expectEmpty(api::postGoods(port, R"({"match":"tv","reward":5,"reward_type":"pt"})"), 200);
  const std::string tv = dbtest::LuhnNumber(300);
  api::expectEmpty(
      api::postOrder(port, R"({"order":")" + tv + R"(","goods":[{"description":"tv","price":1}]})"),
      202);
  EXPECT_EQ(dbtest::AwaitFinal(port, {tv}, 10s)[tv].body,
            R"({"order":")" + tv + R"(","status":"PROCESSED","accrual":5})" + "\n");
}

}  // namespace
}  // namespace accrual
