// A hostile rule set and a huge order must not freeze the service: the
// calculator works through the order on its own thread while other requests,
// reads and rule registrations alike, are answered as usual.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/orders/api.h"

namespace accrual {
namespace {

using api::expectEmpty;
using api::getOrder;
using api::pollUntilFinal;
using api::postGoods;
using api::postOrder;

// Far beyond any real answer time, so a loaded machine cannot trip it, and far
// below the half minute a look-up once took here.
constexpr std::chrono::seconds kPrompt{5};

std::string order(std::string_view number, std::string_view description) {
  return std::string(R"({"order":")") + std::string(number) + R"(","goods":[{"description":")" +
         std::string(description) + R"(","price":100}]})";
}

TEST(FreezeTest, HugeOrderAgainstRulesSharingALongPrefixLeavesTheServiceResponsive) {
  e2e::Service service;
  const uint16_t port = service.port();

  // 1,000 rules "a" x 256 + "#<i>!": every one of them is half-matched at
  // every position of a description made of a's.
  const std::string prefix(256, 'a');
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_EQ(postGoods(port, R"({"match":")" + prefix + "#" + std::to_string(i) +
                                  R"(!","reward":1,"reward_type":"pt"})")
                  .status,
              200)
        << "rule " << i;
  }
  // An unrelated order, finished before the huge ones arrive.
  expectEmpty(postOrder(port, order("18", "cable")), 202);
  ASSERT_EQ(pollUntilFinal(port, "18").body, "{\"order\":\"18\",\"status\":\"PROCESSED\"}\n");

  // Three orders of 4 MiB of a's each keep the calculator busy a while.
  const std::string huge(4 << 20, 'a');
  for (const char* number : {"26", "34", "42"}) {
    expectEmpty(postOrder(port, order(number, huge)), 202);
  }

  // Meanwhile a read and a registration are answered at once.
  auto start = std::chrono::steady_clock::now();
  e2e::Response read = getOrder(port, "18");
  auto readTook = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  e2e::Response registered = postGoods(port, R"({"match":"kettle","reward":10,"reward_type":"%"})");
  auto registerTook = std::chrono::steady_clock::now() - start;
  const std::string lastMeanwhile = getOrder(port, "42").body;

  EXPECT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(read.body, "{\"order\":\"18\",\"status\":\"PROCESSED\"}\n");
  EXPECT_LT(readTook, kPrompt);
  expectEmpty(registered, 200);
  EXPECT_LT(registerTook, kPrompt);
  // Whether the calculator was still at it is a matter of timing, so it is
  // only reported.
  RecordProperty("last_huge_order_while_probed", lastMeanwhile);

  // The huge orders match no rule; the rules and the new one still apply.
  for (const char* number : {"26", "34", "42"}) {
    EXPECT_EQ(pollUntilFinal(port, number).body,
              std::string("{\"order\":\"") + number + "\",\"status\":\"PROCESSED\"}\n");
  }
  expectEmpty(postOrder(port, order("59", "x" + prefix + "#1000!")), 202);
  EXPECT_EQ(pollUntilFinal(port, "59").body,
            "{\"order\":\"59\",\"status\":\"PROCESSED\",\"accrual\":1}\n");
  expectEmpty(postOrder(port, order("67", "electric kettle")), 202);
  EXPECT_EQ(pollUntilFinal(port, "67").body,
            "{\"order\":\"67\",\"status\":\"PROCESSED\",\"accrual\":10}\n");
}

}  // namespace
}  // namespace accrual
