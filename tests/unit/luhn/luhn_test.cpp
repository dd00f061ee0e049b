#include "internal/pkg/luhn/luhn.h"

#include <gtest/gtest.h>

namespace accrual {
namespace {

struct Case {
  const char* number;
  bool valid;
};

TEST(LuhnValid, ReadsTheNumberAsASigned64BitInteger) {
  const Case cases[] = {
      {"18", true},
      {"125", true},
      {"17", false},
      {"0", true},
      {"", false},
      {"12a", false},
      {"4561261212345467", true},
      {"4561261212345464", false},
      // A sign and leading zeros are part of the integer reading.
      {"+18", true},
      {"0018", true},
      {"+", false},
      {"-", false},
      {"++18", false},
      {"+-18", false},
      {"-+18", false},
      {" 18", false},
      {"18 ", false},
      // Negative numbers only pass on a last digit of 0: the digit walk
      // stops at once on a negative remainder.
      {"-10", true},
      {"-18", false},
      {"-0", true},
      // The signed 64-bit range bounds the reading, whatever the digits.
      {"9223372036854775807", false},
      {"9223372036854775806", false},
      {"9223372036854775809", false},  // its digits would pass
      {"-9223372036854775800", true},
      {"99999999999999999999999999999999999999990", false},
      {"-9223372036854775808", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(luhn::Valid(c.number), c.valid) << "number \"" << c.number << "\"";
  }
}

}  // namespace
}  // namespace accrual
