/*
 * Makes orders whose final answer is known beforehand and checks that a service ends with exactly
 * that answer. The answers hold only where the kettle and laptop rules of RegisterRules are
 * registered. AwaitFinal polls a set of numbers until none is pending, and the two checks on kept
 * and accepted orders compare its last answers with the samples, byte for byte.
 */
#include "tests/e2e/database/orders.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/orders/api.h"

namespace accrual::dbtest {

std::string LuhnNumber(uint64_t base) {
  std::string digits = std::to_string(base);
  // The check digit makes the sum come out a multiple of ten, counting it
  // as the rightmost digit: so the doubled digits are those at odd distance
  // from it.
  int sum = 0;
  bool doubled = true;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, doubled = !doubled) {
    int d = *it - '0';
    // Taking nine off a doubled digit above nine equals adding its two digits. For base 18, the 8
    // counts 16 - 9 = 7 and the 1 counts 1; the sum 8 needs check digit 2, giving 182.
    if (doubled) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  // The outer remainder matters when the sum already ends in zero: the check digit is then 0, not
  // 10.
  return digits + static_cast<char>('0' + (10 - sum % 10) % 10);
}

Sample SampleOrder(uint64_t base) {
  Sample s;
  s.number = LuhnNumber(base);
  const std::string head = R"({"order":")" + s.number + R"(","goods":)";
  const std::string answer = R"({"order":")" + s.number + R"(","status":"PROCESSED")";
  switch (base % 3) {
    case 0:
      // Ten percent of 700 is 70, the laptop rule adds a flat 15, and the cable matches nothing:
      // 85.
      s.body = head +
               R"([{"description":"electric kettle","price":700},)"
               R"({"description":"laptop bag","price":900},{"description":"cable","price":300}]})";
      s.final = answer + R"(,"accrual":85})" + "\n";
      break;
    case 1:
      // Ten percent of 123.45 is 12.345, expected rounded up to 12.35.
      s.body = head + R"([{"description":"old kettle","price":123.45}]})";
      s.final = answer + R"(,"accrual":12.35})" + "\n";
      break;
    default:
      // No rule matches tea, so the expected answer has no accrual field at all.
      s.body = head + R"([{"description":"tea","price":10}]})";
      s.final = answer + "}\n";
      break;
  }
  return s;
}

e2e::ServiceOptions OnDatabase(const e2e::Database& db, bool waitReady) {
  e2e::ServiceOptions opts;
  // Only the address is kept, so db must outlive the options.
  opts.database = &db;
  opts.wait_ready = waitReady;
  return opts;
}

void RegisterRules(uint16_t port) {
  api::expectEmpty(api::postGoods(port, R"({"match":"kettle","reward":10,"reward_type":"%"})"),
                   200);
  api::expectEmpty(api::postGoods(port, R"({"match":"laptop","reward":15,"reward_type":"pt"})"),
                   200);
}

std::map<std::string, e2e::Response> AwaitFinal(uint16_t port,
                                                const std::vector<std::string>& numbers,
                                                std::chrono::seconds limit,
                                                std::size_t* pendingAtFirst) {
  std::map<std::string, e2e::Response> last;
  std::vector<std::string> pending = numbers;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pending.empty()) {
    std::vector<std::string> still;
    for (const std::string& number : pending) {
      e2e::Response r = api::getOrder(port, number);
      bool waiting = r.status == 200 && (r.body.find("\"REGISTERED\"") != std::string::npos ||
                                         r.body.find("\"PROCESSING\"") != std::string::npos);
      if (waiting) still.push_back(number);
      // Any answer but a pending 200 is final here, errors included; callers judge it.
      last[number] = std::move(r);
    }
    // Cleared after use so that later rounds leave the count alone. With no numbers the loop never
    // runs and the caller's value stays as it was.
    if (pendingAtFirst != nullptr) {  // the first round
      *pendingAtFirst = still.size();
      pendingAtFirst = nullptr;
    }
    pending = std::move(still);
    if (pending.empty()) break;
    // Checked after a whole round, so each number is asked at least once.
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << pending.size() << " orders still pending after " << limit.count()
                    << " s, such as " << pending.front() << ": " << last[pending.front()].body;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return last;
}

namespace {

std::vector<std::string> numbersOf(const std::map<std::string, Sample>& orders) {
  std::vector<std::string> numbers;
  for (const auto& [number, s] : orders) numbers.push_back(number);
  return numbers;
}

}  // namespace

void ExpectAllEndRight(uint16_t port, const std::map<std::string, Sample>& accepted,
                       std::chrono::seconds limit, std::size_t* pendingAtFirst) {
  auto finals = AwaitFinal(port, numbersOf(accepted), limit, pendingAtFirst);
  int wrong = 0;
  for (const auto& [number, s] : accepted) {
    // Every mismatch is counted, but only the first five are printed.
    if (finals[number].body != s.final && ++wrong <= 5) {
      ADD_FAILURE() << "accepted order " << number << " ends as " << finals[number].raw << "\nwant "
                    << s.final;
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << accepted.size() << " accepted orders";
}

void ExpectKeptOnesEndRight(uint16_t port, const std::map<std::string, Sample>& uncertain,
                            std::chrono::seconds limit) {
  auto finals = AwaitFinal(port, numbersOf(uncertain), limit);
  for (const auto& [number, s] : uncertain) {
    SCOPED_TRACE(number);
    const e2e::Response& r = finals[number];
    // A 204 means the order was not kept, which is allowed.
    if (r.status != 204) {
      EXPECT_EQ(r.body, s.final) << r.raw;
    }
  }
}

void ExpectErrorStartingWith(const e2e::Response& r, int status, const std::string& prefix) {
  EXPECT_EQ(r.status, status) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << r.raw;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << r.raw;
  // Some detail must follow the prefix, and the only newline must end the body.
  EXPECT_TRUE(r.body.starts_with(prefix) && r.body.size() > prefix.size() + 1 &&
              r.body.find('\n') == r.body.size() - 1)
      << r.raw;
}

}  // namespace accrual::dbtest
