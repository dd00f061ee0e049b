// After answering a malformed request the server reads and drops what the
// client still sends for 500 ms before closing. Clients that close their own
// side right when that time runs out make the end of the stream meet the end
// of the wait; the service must come through any number of such meetings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "tests/e2e/harness/harness.h"

namespace accrual {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the server lingers after shutting down its side.
constexpr auto kLinger = 500ms;
// A close this near the end of the linger, measured from the moment the
// server's end of stream reached the client (which is when its wait began,
// give or take a loopback hop), counts as meeting the server's timer: the end
// of stream and the timer then come due together on the server's loop.
constexpr auto kMeeting = 1ms;

TEST(LingerRace, ClientsClosingAsTheLingerEndsDoNotBreakTheService) {
  e2e::Service svc;
  constexpr int kClients = 100;
  const auto until = Clock::now() + 5s;
  std::atomic<int> attempts{0};
  std::atomic<int> met{0};
  std::atomic<int> unanswered{0};

  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i));
      // Mostly early: a busy machine wakes sleepers late, which moves an
      // early close onto the deadline rather than past it.
      std::uniform_int_distribution<int> jitterUs(-4000, 2000);
      while (Clock::now() < until) {
        e2e::Conn c(svc.port());
        if (!c.connected() || !c.Send("BAD\r\n\r\n")) return;
        e2e::Response r = c.ReadResponse();
        // The server's shutdown of its side starts the linger.
        if (r.status != 400 || !c.ClosedByPeer(5s)) {
          ++unanswered;
          continue;
        }
        const auto lingerBegan = Clock::now();
        std::this_thread::sleep_until(lingerBegan + kLinger +
                                      std::chrono::microseconds(jitterUs(random)));
        const auto closed = Clock::now();
        c.Close();
        ++attempts;
        const auto off = closed - lingerBegan - kLinger;
        if (off <= kMeeting && off >= -kMeeting) ++met;
      }
    });
  }
  for (auto& t : clients) t.join();

  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(attempts.load(), kClients);
  // Without meetings the run proved nothing about the race.
  EXPECT_GT(met.load(), 0) << "no close of " << attempts.load() << " met the end of the linger";
  std::printf("%d of %d closes met the end of the linger\n", met.load(), attempts.load());
  ASSERT_EQ(waitpid(svc.pid(), nullptr, WNOHANG), 0) << "the service died:\n" << svc.Stderr();
  e2e::Response r = e2e::Do(svc.port(), "GET", "/api/orders/18");
  EXPECT_EQ(r.status, 204);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(15s), 0) << svc.Stderr();
  EXPECT_EQ(svc.Stderr().find("ERROR: AddressSanitizer"), std::string::npos) << svc.Stderr();
}

}  // namespace
}  // namespace accrual
