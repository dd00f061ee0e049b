/*
 * Pins down the exact bytes that EncodeAccrual produces for a record: member order, number format,
 * text escaping and the closing newline. An accrual that JSON cannot express gives an empty
 * optional instead of text.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "cmd/accrual/models/json.h"

namespace accrual::models {
namespace {

// Digits are the fewest that identify the float, not the double: 123456789 is stored as 123456792
// and prints as 123456790. Exponents appear at 1e-7 and 1e21, but not at 1e-6 or 1e20. A zero of
// either sign leaves the member out.
TEST(EncodeAccrual, OneLineWithTheShortestNumber) {
  struct Case {
    float accrual;
    std::string number;  // empty: no "accrual" member
  };
  const Case cases[] = {
      {12.35f, "12.35"},
      {715.0f, "715"},
      {0.01f, "0.01"},
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {1e21f, "1e+21"},
      {1e20f, "100000000000000000000"},
      {123456789.0f, "123456790"},
      {-2.5f, "-2.5"},
      {0.0f, ""},
      {-0.0f, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = EncodeAccrual({"18", "PROCESSED", c.accrual});
    ASSERT_TRUE(got.has_value()) << c.number;
    std::string want = R"({"order":"18","status":"PROCESSED")";
    if (!c.number.empty()) want += R"(,"accrual":)" + c.number;
    want += "}\n";
    EXPECT_EQ(*got, want);
  }
}

TEST(EncodeAccrual, NonFiniteAccrualGivesNothing) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (float f : bad) EXPECT_FALSE(EncodeAccrual({"18", "PROCESSED", f}).has_value()) << f;
}

TEST(EncodeAccrual, TextIsEscaped) {
  struct Case {
    std::string order;
    std::string want;
  };
  const Case cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"say \"1\" \\ 2", R"("say \"1\" \\ 2")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"%31%38", R"("%31%38")"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = EncodeAccrual({c.order, "REGISTERED", 0});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, R"({"order":)" + c.want + R"(,"status":"REGISTERED"})" + "\n");
  }
  // The status goes through the same escaping as the order.
  EXPECT_EQ(EncodeAccrual({"1", "<&>", 1}).value(),
            "{\"order\":\"1\",\"status\":\"\\u003c\\u0026\\u003e\",\"accrual\":1}\n");
}

}  // namespace
}  // namespace accrual::models
