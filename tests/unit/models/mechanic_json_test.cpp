/*
 * Runs DecodeMechanic over a table of JSON bodies and compares either the error message or the
 * three decoded fields. The table covers lenient key matching, nulls, repeated and unknown keys,
 * type mismatches and the precedence between errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/store/accruals/json.h"

namespace accrual::accruals {
namespace {

// Keys match in any case, so "reward" and "Reward" fill the same field and the later one wins,
// while "rewardtype" without its underscore is unknown and skipped. Of several mismatches the
// first in the body is reported, but a syntax error further on takes precedence over it.
TEST(DecodeMechanic, Bodies) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted as want
    Mechanic want;
  };
  const Case cases[] = {
      {"rule", R"({"match":"kettle","reward":10,"reward_type":"%"})", "", {"kettle", 10, "%"}},
      {"keys in other case",
       R"({"MATCH":"kettle","Reward":500,"Reward_Type":"pt"})",
       "",
       {"kettle", 500, "pt"}},
      {"missing keys", R"({"match":"cup"})", "", {"cup", 0, ""}},
      {"empty object", "{}", "", {}},
      {"null body", "null", "", {}},
      {"nulls", R"({"match":null,"reward":null,"reward_type":null})", "", {}},
      {"repeated key",
       R"({"reward_type":"%","reward_type":"pt","reward":1,"Reward":2})",
       "",
       {"", 2, "pt"}},
      {"unknown keys", R"({"rewardtype":"%","type":{"a":[1]},"match":"m"})", "", {"m", 0, ""}},
      {"fraction", R"({"reward":100.5})", "", {"", 100.5f, ""}},
      {"array body", "[]", "cannot unmarshal array into mechanic record of type object", {}},
      {"string reward",
       R"({"reward":"10"})",
       "cannot unmarshal string into field reward of type float32",
       {}},
      {"number match",
       R"({"match":1})",
       "cannot unmarshal number into field match of type string",
       {}},
      {"object reward type",
       R"({"reward_type":{}})",
       "cannot unmarshal object into field reward_type of type string",
       {}},
      {"reward too large",
       R"({"match":"a","reward":3.5e38})",
       "number 3.5e38 overflows field reward of type float32",
       {}},
      {"first mismatch in order",
       R"({"reward_type":1,"reward":"x"})",
       "cannot unmarshal number into field reward_type of type string",
       {}},
      {"syntax error wins",
       R"({"reward":"x",})",
       "invalid character '}' looking for beginning of object key string",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so a field that the body leaves out or sets to null must show
    // its default.
    Mechanic got;
    errs::Error err = DecodeMechanic(c.body, got);
    // For a rejected body only the message is compared; the record is not looked at.
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(got.Match, c.want.Match);
    EXPECT_EQ(got.Reward, c.want.Reward);
    EXPECT_EQ(got.RewardType, c.want.RewardType);
  }
}

}  // namespace
}  // namespace accrual::accruals
