// A service told to use a database it cannot reach never starts serving.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/server/wire.h"

namespace accrual {
namespace {

using namespace std::chrono_literals;

TEST(StartWithoutDatabase, UnreachableDatabaseEndsTheStartWithStatus1BeforeListening) {
  // Nothing listens on this port for the rest of the test: every connection
  // attempt is refused at once.
  const std::string dbPort = std::to_string(e2e::FreePort());
  struct Case {
    const char* name;
    e2e::Headers env;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"URI by flag", {}, {"-d", "postgresql://nobody@127.0.0.1:" + dbPort + "/none"}},
      {"key=value by environment",
       {{"DATABASE_URI", "host=127.0.0.1 port=" + dbPort + " user=nobody dbname=none"}},
       {}},
  };
  // Started together, so that the attempts' time is spent once.
  std::vector<std::unique_ptr<e2e::Service>> services;
  for (const Case& c : cases) {
    e2e::ServiceOptions opts;
    opts.env = c.env;
    opts.args = c.args;
    opts.wait_ready = false;
    services.push_back(std::make_unique<e2e::Service>(opts));
  }
  // Until all have exited, none may accept a connection.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  for (bool running = true; running && std::chrono::steady_clock::now() < deadline;) {
    running = false;
    for (auto& svc : services) {
      if (svc->Wait(0s) != -1) continue;
      running = true;
      e2e::Conn probe(svc->port(), /*quiet=*/true);
      EXPECT_FALSE(probe.connected()) << "listening on " << svc->port();
    }
    if (running) std::this_thread::sleep_for(20ms);
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    e2e::Service& svc = *services[i];
    EXPECT_EQ(svc.Wait(0s), 1);
    const std::string err = svc.Stderr();
    EXPECT_TRUE(wire::endsWithFatalLine(err, "")) << err;
    EXPECT_NE(err.find("unexpected error: "), std::string::npos) << err;
    EXPECT_EQ(err.find("starting HTTP server"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace accrual
