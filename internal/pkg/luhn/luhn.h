#pragma once

#include <string_view>

namespace accrual::luhn {

// Valid reports whether the order number s passes the Luhn check, reading s as
// a signed 64-bit decimal integer (an optional sign, leading zeros allowed).
// Text that is not such an integer is not valid.
bool Valid(std::string_view s);

}  // namespace accrual::luhn
