// Hand-written: std::tolower and Boost's iequals follow the locale; protocol text must not.
#pragma once

#include <string>
#include <string_view>

namespace accrual::text {

// Letter case as protocols spell it: ASCII only, whatever the locale, so that a
// header name or a level name compares the same on every machine. Bytes from
// 0x80 up are never letters here.

// c with an ASCII capital letter lowered; every other byte as it is.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// s with its ASCII capital letters lowered.
std::string LowerAscii(std::string_view s);

// Whether a and b are equal when ASCII letter case is ignored.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace accrual::text
