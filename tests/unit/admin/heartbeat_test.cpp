#include "internal/admin/heartbeat.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <thread>

namespace admin {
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

}  // namespace
}  // namespace admin
