#include "internal/admin/heartbeat.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <thread>

namespace accrual::admin {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs an io_context on a thread of its own until destroyed.
struct Running {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
  ~Running() { Stop(); }
  void Stop() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

TEST(Heartbeat, NamesOnlyTheLoopThatStopsTurning) {
  Running home, turning;
  asio::io_context stuck(1);  // never run: as a loop whose thread is blocked
  Heartbeat heartbeat(home.ioc, {&turning.ioc, &stuck});
  asio::post(home.ioc, [&heartbeat] { heartbeat.Start(); });
  std::vector<std::string> named;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       named.empty() && std::chrono::steady_clock::now() < deadline; named = heartbeat.Stuck(50ms))
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(named, std::vector<std::string>{"io thread 1"});
  // Beats go on while the loop is stuck, yet it holds only the one.
  std::this_thread::sleep_for(3 * Heartbeat::kInterval);
  EXPECT_EQ(stuck.poll(), 1u);
  // Once it turns again it answers the next beat and counts as healthy.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !named.empty() && std::chrono::steady_clock::now() < deadline;
       named = heartbeat.Stuck(50ms)) {
    stuck.poll();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(named.empty());
  // The heartbeat's timer belongs to home's thread: it ends first.
  home.Stop();
}

// A worker counts as stuck only while busy without progress: waiting
// (idle) for however long is not a hang, and beats keep a long job healthy.
TEST(Heartbeat, NamesABusyWorkerThatShowsNoProgress) {
  Running home;
  metrics::Pulse calculator, other;
  Heartbeat heartbeat(home.ioc, {}, {{"calculator", &calculator}, {"other", &other}});
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(heartbeat.Stuck(200ms).empty()) << "never busy";

  calculator.Busy();
  other.Busy();
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(10ms);
    other.Beat();
  }
  EXPECT_EQ(heartbeat.Stuck(200ms), std::vector<std::string>{"calculator"});

  calculator.Idle();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(heartbeat.Stuck(200ms), std::vector<std::string>{"other"});
  home.Stop();
}

}  // namespace
}  // namespace accrual::admin
