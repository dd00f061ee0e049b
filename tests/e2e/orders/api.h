#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "tests/e2e/harness/harness.h"

namespace accrual::api {

inline const e2e::Headers kJSON = {{"Content-Type", "application/json"}};

inline e2e::Response postOrder(uint16_t port, std::string_view body,
                               const e2e::Headers& headers = kJSON) {
  return e2e::Do(port, "POST", "/api/orders", body, headers);
}

inline e2e::Response postGoods(uint16_t port, std::string_view body,
                               const e2e::Headers& headers = kJSON) {
  return e2e::Do(port, "POST", "/api/goods", body, headers);
}

inline e2e::Response getOrder(uint16_t port, std::string_view number) {
  return e2e::Do(port, "GET", std::string("/api/orders/").append(number));
}

// Checks a failure answered in the error form: the two error headers, the
// message and a newline as the body, and a length that says so.
inline void expectError(const e2e::Response& r, int status, std::string_view message) {
  EXPECT_EQ(r.status, status) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << r.raw;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << r.raw;
  EXPECT_EQ(r.body, std::string(message) + "\n") << r.raw;
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(message.size() + 1)) << r.raw;
}

// Checks a success with an empty body, said to be empty.
inline void expectEmpty(const e2e::Response& r, int status) {
  EXPECT_EQ(r.status, status) << r.raw;
  EXPECT_EQ(r.Header("Content-Length"), "0") << r.raw;
  EXPECT_FALSE(r.HasHeader("Content-Type")) << r.raw;
  EXPECT_EQ(r.body, "") << r.raw;
}

// Polls the order until the calculator is done with it, and returns the
// final answer.
inline e2e::Response pollUntilFinal(uint16_t port, std::string_view number) {
  e2e::Response r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    r = getOrder(port, number);
    bool pending = r.body.find("\"REGISTERED\"") != std::string::npos ||
                   r.body.find("\"PROCESSING\"") != std::string::npos;
    if (r.status != 200 || !pending) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << "order " << number << " still pending: " << r.body;
  return r;
}

}  // namespace accrual::api
