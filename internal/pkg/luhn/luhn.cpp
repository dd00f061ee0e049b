#include "internal/pkg/luhn/luhn.h"

#include <charconv>
#include <cstdint>

namespace accrual::luhn {
namespace {

// checksum walks the digits from the least significant while the remaining
// value is positive, so a negative number contributes nothing here.
int64_t checksum(int64_t number) {
  int64_t sum = 0;
  for (int i = 0; number > 0; ++i, number /= 10) {
    int64_t digit = number % 10;
    if (i % 2 == 0) {
      digit *= 2;
      if (digit > 9) digit -= 9;
    }
    sum += digit;
  }
  return sum % 10;
}

}  // namespace

bool Valid(std::string_view s) {
  if (s.empty()) return false;
  std::string_view digits = s;
  // from_chars takes a leading '-' itself but not a '+'; either sign comes once.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return false;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return (n % 10 + checksum(n / 10)) % 10 == 0;
}

}  // namespace accrual::luhn
