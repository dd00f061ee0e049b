// After answering a malformed request the server reads and drops what the
// client still sends for 500 ms before closing. Clients that close their own
// side right when that time runs out make the end of the stream meet the end
// of the wait; the service must come through any number of such meetings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;

TEST(LingerRace, ClientsClosingAsTheLingerEndsDoNotBreakTheService) {
  e2e::Service svc;
  constexpr int kClients = 100;
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::atomic<int> attempts{0};
  std::atomic<int> unanswered{0};

  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i));
      std::uniform_int_distribution<int> jitter(-6, 6);
      while (std::chrono::steady_clock::now() < until) {
        e2e::Conn c(svc.port());
        if (!c.connected() || !c.Send("BAD\r\n\r\n")) return;
        e2e::Response r = c.ReadResponse();
        // The server's shutdown of its side starts the linger.
        if (r.status != 400 || !c.ClosedByPeer(5s)) ++unanswered;
        std::this_thread::sleep_for(500ms + std::chrono::milliseconds(jitter(random)));
        c.Close();
        ++attempts;
      }
    });
  }
  for (auto& t : clients) t.join();

  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(attempts.load(), kClients);
  ASSERT_EQ(waitpid(svc.pid(), nullptr, WNOHANG), 0) << "the service died:\n" << svc.Stderr();
  e2e::Response r = e2e::Do(svc.port(), "GET", "/api/orders/18");
  EXPECT_EQ(r.status, 204);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(15s), 0) << svc.Stderr();
  EXPECT_EQ(svc.Stderr().find("ERROR: AddressSanitizer"), std::string::npos) << svc.Stderr();
}

}  // namespace
