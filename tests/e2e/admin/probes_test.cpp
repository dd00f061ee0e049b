// The admin listener's probes on the wire: liveness and readiness as a load
// balancer sees them, including the drain after a stop signal.
#include <chrono>
#include <thread>

#include "tests/e2e/admin/admin.h"

namespace accrual::e2e {
namespace {

using namespace std::chrono_literals;

TEST(AdminProbes, AnswerWhileServing) {
  AdminService s;
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok\n"},
      {"GET", "/readyz", 200, "ready\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"POST", "/readyz", 405, ""},
  };
  for (const Case& c : cases) {
    Response r = Do(s.adminPort, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // The probes live on the admin listener alone: the main one is unchanged.
  EXPECT_EQ(Do(s.service->port(), "GET", "/healthz").status, 404);
}

TEST(AdminProbes, AddressThatCannotBeOpenedEndsTheService) {
  ServiceOptions opts;
  opts.env = {{"ADMIN_ADDRESS", "nonsense"}};
  opts.wait_ready = false;
  Service s(opts);
  EXPECT_EQ(s.Wait(10s), 1);
  EXPECT_NE(s.Stderr().find("unexpected error: listen tcp nonsense: address nonsense: missing port "
                            "in address"),
            std::string::npos)
      << s.Stderr();
}

TEST(AdminProbes, NotReadyWhileDraining) {
  AdminService s;
  // A request whose head never ends keeps the service draining after the
  // signal: the drain waits for it, for up to ten seconds.
  Conn slow(s.service->port());
  ASSERT_TRUE(slow.Send("GET /api/orders/12345678903 HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(slow.WaitUntilPeerRead(5s));
  ASSERT_EQ(s.Admin("/readyz").status, 200);
  s.service->Signal(SIGTERM);
  ASSERT_TRUE(s.service->WaitForStderr("shutting down gracefully", 5s)) << s.service->Stderr();
  // The mark is set before the drain begins, so it is there by now or soon.
  Response r = s.Admin("/readyz");
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       r.status == 200 && std::chrono::steady_clock::now() < deadline; r = s.Admin("/readyz"))
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "draining\n");
  // New connections are still served for a moment after the mark, so that a
  // balancer sees it before anything is refused.
  EXPECT_EQ(Do(s.service->port(), "GET", "/api/orders/12345678903").status, 204);
  // Alive all the same: the loops still turn while the drain waits.
  EXPECT_EQ(s.Admin("/healthz").status, 200);
  // The slow request is still answered, and the drain ends with it.
  ASSERT_TRUE(slow.Send("\r\n"));
  Response answered = slow.ReadResponse();
  EXPECT_EQ(answered.status, 204);
  EXPECT_EQ(s.service->Wait(10s), 0);
}

}  // namespace
}  // namespace accrual::e2e
