/*
 * Runs orders through the whole service: rules go in first, orders are posted, and the answers are
 * polled until the calculator has finished. The fixture registers a percentage rule for "kettle"
 * and a flat one for "laptop", and the tests add their own rules to these. Because calculation
 * happens after the 202, a test has to poll an order to its final state before it changes the
 * rules.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/orders/api.h"

namespace accrual {
namespace {

using api::expectEmpty;
using api::pollUntilFinal;
using api::postGoods;
using api::postOrder;

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    expectEmpty(postGoods(port_, R"({"match":"kettle","reward":10,"reward_type":"%"})"), 200);
    expectEmpty(postGoods(port_, R"({"match":"laptop","reward":15,"reward_type":"pt"})"), 200);
  }

  // Must stay above port_, whose initializer asks the started service for its port.
  e2e::Service service_;
  uint16_t port_ = service_.port();
};

TEST_F(FlowTest, OrdersAreCalculatedFromTheRules) {
  struct Case {
    const char* number;
    const char* goods;
    const char* answer;
  };
  // Order 18 earns 10% of 700 plus a flat 15, so 85; the cable matches nothing. Order 42 earns the
  // flat reward once per matching item, 15 + 15 = 30. Order 34 comes to 12.345 and is answered as
  // 12.35, while 26 gives 0.02 for 10% of 0.1, so rounding is not simply to the nearest hundredth.
  // Matching heeds case, and an order that earns nothing has no accrual field.
  const Case cases[] = {
      {"18",
       R"([{"description":"electric kettle","price":700},{"description":"laptop bag","price":900},)"
       R"({"description":"cable","price":300}])",
       R"({"order":"18","status":"PROCESSED","accrual":85})"},
      {"26", R"([{"description":"kettle","price":0.1}])",
       R"({"order":"26","status":"PROCESSED","accrual":0.02})"},
      {"34", R"([{"description":"old kettle","price":123.45}])",
       R"({"order":"34","status":"PROCESSED","accrual":12.35})"},
      {"42", R"([{"description":"laptop","price":1},{"description":"laptop","price":2}])",
       R"({"order":"42","status":"PROCESSED","accrual":30})"},
      {"59", "[]", R"({"order":"59","status":"PROCESSED"})"},
      {"67", R"([{"description":"Electric Kettle","price":700}])",
       R"({"order":"67","status":"PROCESSED"})"},
  };
  for (const Case& c : cases) {
    expectEmpty(
        postOrder(port_, std::string(R"({"order":")") + c.number + R"(","goods":)" + c.goods + "}"),
        202);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    e2e::Response r = pollUntilFinal(port_, c.number);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, std::string(c.answer) + "\n");
  }
}

TEST_F(FlowTest, LaterRulesDoNotChangeRecordedAccruals) {
  expectEmpty(postOrder(port_, R"({"order":"18","goods":[{"description":"tea","price":10}]})"),
              202);
  // Waiting here matters: if the order were still pending when the tea rule arrives, it could be
  // calculated with that rule.
  EXPECT_EQ(pollUntilFinal(port_, "18").body, "{\"order\":\"18\",\"status\":\"PROCESSED\"}\n");

  expectEmpty(postGoods(port_, R"({"match":"tea","reward":2,"reward_type":"pt"})"), 200);
  expectEmpty(postOrder(port_, R"({"order":"26","goods":[{"description":"tea","price":10}]})"),
              202);
  EXPECT_EQ(pollUntilFinal(port_, "26").body,
            "{\"order\":\"26\",\"status\":\"PROCESSED\",\"accrual\":2}\n");
  EXPECT_EQ(pollUntilFinal(port_, "18").body, "{\"order\":\"18\",\"status\":\"PROCESSED\"}\n");
}

TEST_F(FlowTest, AccrualPastTheLargestFloatIsReportedAsAFailure) {
  // One reward of 3e38 still fits a float, whose largest value is about 3.4e38, so the rule is
  // accepted; two matching items add up to 6e38, which does not fit.
  expectEmpty(postGoods(port_, R"({"match":"gold","reward":3e38,"reward_type":"pt"})"), 200);
  expectEmpty(postOrder(port_, R"({"order":"18","goods":[{"description":"gold","price":1},)"
                               R"({"description":"gold","price":1}]})"),
              202);
  // The poll stops at the first status other than 200, so the 500 comes back as the final answer.
  e2e::Response r = pollUntilFinal(port_, "18");
  api::expectError(r, 500, "cannot encode accrual");
}

}  // namespace
}  // namespace accrual
