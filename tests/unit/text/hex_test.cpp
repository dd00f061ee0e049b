#include "internal/pkg/text/hex.h"

#include <gtest/gtest.h>

#include <string_view>

namespace accrual::text {
namespace {

// Every byte, the high half included (char is signed here), against the digit
// strings: the table's letters of either case read back as their place in it,
// and nothing else is a digit.
TEST(HexValue, ReadsBothTablesAndNothingElse) {
  const std::string_view lower = kHexDigits, upper = kHexDigitsUpper;
  ASSERT_EQ(lower.size(), 16u);
  ASSERT_EQ(upper.size(), 16u);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (auto at = lower.find(c); at != std::string_view::npos) want = static_cast<int>(at);
    if (auto at = upper.find(c); at != std::string_view::npos) want = static_cast<int>(at);
    EXPECT_EQ(HexValue(c), want) << "byte " << b;
  }
  EXPECT_EQ(upper, "0123456789ABCDEF");
  EXPECT_EQ(lower, "0123456789abcdef");
}

}  // namespace
}  // namespace accrual::text
