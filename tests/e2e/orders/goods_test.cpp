/*
 * Posts reward rules to the service and checks which are stored and how the others are refused. A
 * repeated match text answers 409, which the tests also use as a probe: if a text can still be
 * registered, no earlier attempt stored it. Failures in the content type or the JSON are checked
 * apart from failures in the rule's own values.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/orders/api.h"

namespace accrual {
namespace {

using api::expectEmpty;
using api::expectError;
using api::kJSON;
using api::postGoods;

class GoodsTest : public ::testing::Test {
 protected:
  // Declared before port_ because members are initialized in this order and port_ reads from it.
  e2e::Service service_;
  uint16_t port_ = service_.port();
};

TEST_F(GoodsTest, RuleRegistersOnceAnswering200WithAnEmptyBody) {
  const char* kettle = R"({"match":"kettle","reward":10,"reward_type":"%"})";
  e2e::Response r = postGoods(port_, kettle);
  // Looks at the raw bytes to pin the whole status line, version and reason included, which
  // expectEmpty does not check.
  EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")), "HTTP/1.1 200 OK");
  expectEmpty(r, 200);
  expectError(postGoods(port_, kettle), 409, "mechanic already registered");
  // The same match text with another reward is the same rule.
  expectError(postGoods(port_, R"({"match":"kettle","reward":5,"reward_type":"pt"})"), 409,
              "mechanic already registered");
}

TEST_F(GoodsTest, RulesAreCheckedBeforeTheyAreStored) {
  struct Case {
    const char* body;
    int status;
    const char* message;  // empty for success
  };
  // The cap of 100 holds for percentages only: 100% passes and 150% does not, while 500 points are
  // fine. The row with an empty match and a reward of -1 names the match, so that is checked
  // first. Field names are taken in any case, but the reward type "PT" is not.
  const Case cases[] = {
      {R"({"match":"tv","reward":500,"reward_type":"pt"})", 200, ""},
      {R"({"match":"radio","reward":100,"reward_type":"%"})", 200, ""},
      {R"({"MATCH":"fridge","Reward":3,"Reward_Type":"pt"})", 200, ""},
      {R"({"match":"oven","reward":150,"reward_type":"%"})", 400,
       "invalid mechanic given: reward cannot exceed 100%"},
      {R"({"match":"oven","reward":0,"reward_type":"%"})", 400,
       "invalid mechanic given: bad mechanic reward"},
      {R"({"match":"oven","reward":-1,"reward_type":"pt"})", 400,
       "invalid mechanic given: bad mechanic reward"},
      {R"({"match":"","reward":-1,"reward_type":"pt"})", 400,
       "invalid mechanic given: bad mechanic match"},
      {R"({"reward":1,"reward_type":"pt"})", 400, "invalid mechanic given: bad mechanic match"},
      {R"({"match":"oven","reward":1,"reward_type":"PT"})", 400,
       "invalid mechanic given: bad mechanic reward type"},
      {R"({"match":"oven","reward":1,"reward_type":"percent"})", 400,
       "invalid mechanic given: bad mechanic reward type"},
      {"{}", 400, "invalid mechanic given: bad mechanic match"},
      {"", 400, "valid body required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    e2e::Response r = postGoods(port_, c.body);
    // An empty message marks a row that must succeed, so its body has to be empty as well.
    if (*c.message == '\0') {
      expectEmpty(r, c.status);
    } else {
      expectError(r, c.status, c.message);
    }
  }
  // The refused rules left nothing behind: "oven" is still free.
  expectEmpty(postGoods(port_, R"({"match":"oven","reward":1,"reward_type":"pt"})"), 200);
}

TEST_F(GoodsTest, IntakeFailuresUseTheSharedMessages) {
  // The body is a valid rule and the given headers replace the JSON default, so the content type
  // alone causes the refusal.
  expectError(postGoods(port_, R"({"match":"tv","reward":1,"reward_type":"pt"})",
                        {{"Content-Type", "text/plain"}}),
              400, "unsupported content type: text/plain");
  e2e::Response r = postGoods(port_, R"({"match":"tv","reward":"1","reward_type":"pt"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("cannot decode JSON body: ")) << r.body;
  // 3.5e38 would fit a double but is past the largest float, about 3.4e38, so it already fails in
  // decoding and not in the rule checks. Only the start of the message is compared, which leaves
  // the decoder's detail free to change.
  r = postGoods(port_, R"({"match":"tv","reward":3.5e38,"reward_type":"pt"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("cannot decode JSON body: ")) << r.body;
}

}  // namespace
}  // namespace accrual
