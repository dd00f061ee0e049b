/*
 * Lowers and compares strings byte by byte through the header's char overload, so both functions
 * agree on case.
 */
#include "internal/pkg/text/ascii.h"

namespace accrual::text {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Folding keeps the length, so unequal sizes already decide it.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace accrual::text
