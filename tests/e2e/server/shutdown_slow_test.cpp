// Shutdown cases that run into the drain's time limits: labelled slow.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/server/wire.h"

namespace accrual {
namespace {

using namespace std::chrono_literals;
using wire::endsWithFatalLine;
using wire::request;

// Slow: the drain runs to its 10 s deadline.
TEST(LifecycleSlow, RequestStillSendingAtSigintEndsWithDeadlineError) {
  e2e::Service svc;
  e2e::Conn c(svc.port());
  c.Send(
      request("POST", "/api/orders", "Content-Type: application/json\r\nContent-Length: 100\r\n") +
      "{\"order\":");
  ASSERT_TRUE(c.WaitUntilPeerRead(5000ms));
  auto start = std::chrono::steady_clock::now();
  svc.Signal(SIGINT);
  EXPECT_EQ(svc.Wait(20s), 1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, 9500ms);
  EXPECT_LT(took, 12s);
  EXPECT_TRUE(endsWithFatalLine(svc.Stderr(), "context deadline exceeded")) << svc.Stderr();
}

// Slow: a connection that sent nothing is given 5 s from its opening.
TEST(LifecycleSlow, SilentConnectionIsClosedFiveSecondsAfterOpening) {
  e2e::Service svc;
  e2e::Conn silent(svc.port());
  ASSERT_TRUE(silent.WaitUntilAccepted(5000ms));  // its 5 s run from here
  auto start = std::chrono::steady_clock::now();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(15s), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, 4s);
  EXPECT_LT(took, 6500ms);
  EXPECT_TRUE(silent.ClosedByPeer(100ms));
}

}  // namespace
}  // namespace accrual
