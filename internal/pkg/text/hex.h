// Hand-written: escapes take one digit at a time; std::from_chars and to_chars take whole numbers.
#pragma once

namespace accrual::text {

// Digits for writing a value from 0 to 15 in hexadecimal.
inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace accrual::text
