// Pressure from clients that stay within every limit one request at a time: a
// stream of rule registrations must not stall the calculator, and many big
// orders must not grow the service's memory with their number.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/orders/api.h"

namespace accrual {
namespace {

using api::expectEmpty;
using api::pollUntilFinal;
using api::postOrder;
using Clock = std::chrono::steady_clock;

std::string post(std::string_view target, std::string_view body) {
  std::string raw = "POST ";
  raw.append(target).append(" HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n");
  raw.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  raw.append(body);
  return raw;
}

// Peak resident set of a process, in bytes, as the kernel counted it.
std::size_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

// n followed by its Luhn check digit.
std::string luhnNumber(int n) {
  const std::string digits = std::to_string(n);
  int sum = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    int d = digits[digits.size() - 1 - i] - '0';
    if (i % 2 == 0) d = d * 2 > 9 ? d * 2 - 9 : d * 2;  // doubled: the check digit follows
    sum += d;
  }
  return digits + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Registers distinct rules as fast as pipelines of 32 requests on four
// connections allow, until stopped or a bound on the count; counts every
// answer that is not a 200.
class RegistrationBurst {
 public:
  explicit RegistrationBurst(uint16_t port) {
    for (int c = 0; c < 4; ++c) {
      threads_.emplace_back([this, port, c] { run(port, c); });
    }
  }
  ~RegistrationBurst() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int registered() const { return registered_; }
  int refused() const { return refused_; }

 private:
  void run(uint16_t port, int c) {
    constexpr int kPipeline = 256, kMaxRounds = 2000;
    e2e::Conn conn(port);
    for (int round = 0; round < kMaxRounds && !stop_; ++round) {
      std::string batch;
      for (int i = 0; i < kPipeline; ++i) {
        batch += post("/api/goods", R"({"match":"burst-)" + std::to_string(c) + "-" +
                                        std::to_string(round * kPipeline + i) +
                                        R"(","reward":1,"reward_type":"pt"})");
      }
      if (!conn.Send(batch)) return;
      for (int i = 0; i < kPipeline; ++i) {
        e2e::Response r = conn.ReadResponse();
        if (r.status == 200) {
          ++registered_;
        } else {
          ++refused_;
          if (r.status == 0) return;
        }
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> registered_{0};
  std::atomic<int> refused_{0};
  std::vector<std::thread> threads_;
};

TEST(PressureTest, RegistrationBurstLeavesTheCalculatorFree) {
  e2e::Service service;
  const uint16_t port = service.port();
  RegistrationBurst burst(port);
  // Well into the burst, so that the rule index is busy with it.
  const auto started = Clock::now();
  while (burst.registered() < 100000 && Clock::now() - started < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // 4 MiB that no rule matches: each rule scanned one by one costs a pass.
  const std::string huge(4 << 20, 'x');
  expectEmpty(
      postOrder(port, R"({"order":"26","goods":[{"description":")" + huge + R"(","price":100}]})"),
      202);
  expectEmpty(
      postOrder(port, R"({"order":"18","goods":[{"description":"burst-0-1 cable","price":5}]})"),
      202);
  // pollUntilFinal gives each ten seconds while the burst goes on.
  EXPECT_EQ(pollUntilFinal(port, "26").body, "{\"order\":\"26\",\"status\":\"PROCESSED\"}\n");
  EXPECT_EQ(pollUntilFinal(port, "18").body,
            "{\"order\":\"18\",\"status\":\"PROCESSED\",\"accrual\":1}\n");
  burst.Stop();
  RecordProperty("rules_registered", burst.registered());
  EXPECT_EQ(burst.refused(), 0);
  EXPECT_GT(burst.registered(), 0);
}

TEST(PressureTest, OrdersOfEmptyGoodsHoldLittleMemoryWhileTheyWait) {
  // With a database the orders wait in its table, not in memory; decoding
  // them is the same code either way.
  if (e2e::DatabaseMode()) GTEST_SKIP() << "orders wait in the database";
  e2e::Service service;
  const uint16_t port = service.port();

  // Bodies of just under 8 MiB of {} goods, 2.8 million each.
  std::string goods = "{}";
  while (goods.size() + 3 + 64 <= (8u << 20)) goods += ",{}";
  auto body = [&goods](const std::string& number) {
    return R"({"order":")" + number + R"(","goods":[)" + goods + "]}";
  };

  constexpr int kConnections = 16, kOrders = 150;
  std::atomic<int> next{0}, accepted{0};
  std::vector<std::string> numbers(kOrders);
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&] {
      e2e::Conn conn(port);
      for (int k; (k = next++) < kOrders;) {
        numbers[k] = luhnNumber(1000000 + k);
        if (!conn.Send(post("/api/orders", body(numbers[k])))) return;
        if (conn.ReadResponse().status == 202) ++accepted;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(accepted.load(), kOrders);
  for (const std::string& number : numbers) {
    EXPECT_EQ(pollUntilFinal(port, number).body,
              "{\"order\":\"" + number + "\",\"status\":\"PROCESSED\"}\n");
  }
  const std::size_t peak = peakResident(service.pid());
  RecordProperty("peak_resident_mib", static_cast<int>(peak >> 20));
  EXPECT_LT(peak, std::size_t{1536} << 20);
}

}  // namespace
}  // namespace accrual
