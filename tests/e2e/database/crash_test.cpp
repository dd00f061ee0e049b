// An instance killed while it takes in orders loses none that it accepted:
// another instance on the same database calculates them all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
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

TEST(Crash, OrdersAcceptedBeforeAKillAreCalculatedAfterARestart) {
  PGTEST_REQUIRE_DATABASE();
  e2e::Database db;

  // Accepted and unanswered orders, by number.
  std::mutex mu;
  std::condition_variable progress;
  std::map<std::string, dbtest::Sample> accepted, unanswered;
  {
    e2e::Service first(dbtest::OnDatabase(db));
    dbtest::RegisterRules(first.port());

    // Clients post until the service dies under them; the kill comes once
    // enough were accepted, while more are on their way and the calculator
    // has claims on some.
    constexpr int kClients = 3;
    constexpr std::size_t kBeforeKill = 150;
    std::atomic<bool> killed = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (uint64_t i = 0;; ++i) {
          dbtest::Sample s = dbtest::SampleOrder(100000 * (c + 1) + i);
          std::optional<e2e::Response> r =
              e2e::TryDo(first.port(), "POST", "/api/orders", s.body, api::kJSON);
          std::lock_guard lock(mu);
          if (!r) {
            EXPECT_TRUE(killed) << "no answer from a live service to " << s.number;
            unanswered.emplace(s.number, std::move(s));
            return;
          }
          api::expectEmpty(*r, 202);
          if (r->status != 202) return;
          accepted.emplace(s.number, std::move(s));
          progress.notify_all();
        }
      });
    }
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(progress.wait_for(lock, 60s, [&] { return accepted.size() >= kBeforeKill; }))
          << "only " << accepted.size() << " orders accepted";
      killed = true;
      first.Signal(SIGKILL);
    }
    EXPECT_EQ(first.Wait(10s), 128 + SIGKILL);
    for (auto& t : clients) t.join();
  }

  e2e::Service second(dbtest::OnDatabase(db));
  const uint16_t port = second.port();
  // Claims of the killed instance are taken again after a while: allow for it.
  std::size_t pending = 0;
  dbtest::ExpectAllEndRight(port, accepted, 40s, &pending);
  // How many the killed instance left unfinished depends on timing; shown, not checked.
  RecordProperty("accepted", static_cast<int>(accepted.size()));
  RecordProperty("pending_after_restart", static_cast<int>(pending));
  // An order cut off by the kill may have been kept or not.
  dbtest::ExpectKeptOnesEndRight(port, unanswered, 20s);
  api::expectError(api::postOrder(port, accepted.begin()->second.body), 409,
                   "order already registered");
}

}  // namespace
}  // namespace accrual
