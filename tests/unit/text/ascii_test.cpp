#include "internal/pkg/text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace accrual::text {
namespace {

// Letters fold and nothing else does: the neighbours of the letter ranges
// ('@' and '`', '[' and '{') differ by the same bit as the cases do, and
// Latin-1 letters fold in some locales.
TEST(EqualFoldAscii, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"az", "AZ", true},
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\xc9", "\xe9", false},  // É and é in Latin-1
      {"\xc4\xb0", "i", false},
      {"close", "close ", false},
      {"keep", "kept", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

TEST(LowerAscii, LowersOnlyCapitalLetters) {
  EXPECT_EQ(LowerAscii("Proxy VIOLATION: @[Z]\xc9\xff"), "proxy violation: @[z]\xc9\xff");
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool capital = b >= 'A' && b <= 'Z';
    EXPECT_EQ(LowerAscii(c), capital ? static_cast<char>(b - 'A' + 'a') : c) << "byte " << b;
  }
}

}  // namespace
}  // namespace accrual::text
