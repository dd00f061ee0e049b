/*
 * Checks a text one UTF-8 sequence at a time; an empty text passes.
 */
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/pkg/jsoncodec/utf8.h"

namespace accrual::fuzzcheck {

// Whether s is well-formed UTF-8 throughout.
inline bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    int n = jsoncodec::Utf8SeqLen(p + i, s.size() - i);
    // A zero length means no valid sequence starts here, and i could not advance.
    if (n == 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace accrual::fuzzcheck
