/*
 * Checks the JSON writer's two append functions, one for floats and one for quoted strings,
 * against exact expected text. Both add to the end of a string the caller owns, which several
 * tests show by starting with content that must remain. Beyond the tables, output is fed back
 * through the reader's ParseFloat32 and ReadString, so the two sides of the codec are held to
 * agree.
 */
#include "internal/pkg/jsoncodec/writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "internal/pkg/jsoncodec/reader.h"

namespace accrual::jsoncodec {
namespace {

// The leading "x" is there to be kept: if AppendFloat32 overwrote the string, substr(1) would cut
// off the first character of the number and the comparison would fail.
std::string Float(float f) {
  std::string out = "x";
  EXPECT_TRUE(AppendFloat32(out, f)) << f;
  return out.substr(1);
}

TEST(AppendFloat32, PlainOrExponentByMagnitude) {
  struct Case {
    float value;
    std::string want;
  };
  // The plain form covers zero and magnitudes from 1e-6 up to, but not including, 1e21; the cases
  // sit on both sides of each bound. Exponents carry a sign and no padding zeros. 123456789 is not
  // representable and is held as 123456792; the shortest digits that identify it are 12345679, and
  // a zero fills the last place, giving 123456790.
  const Case cases[] = {
      {12.35f, "12.35"},
      {715.0f, "715"},
      {0.01f, "0.01"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1e-6f, "0.000001"},
      {-1e-6f, "-0.000001"},
      {1.5e-6f, "0.0000015"},
      {9.999999e-7f, "9.999999e-7"},
      {1e-7f, "1e-7"},
      {-1.25e-9f, "-1.25e-9"},
      {1e-10f, "1e-10"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {FLT_MIN, "1.1754944e-38"},
      {1e20f, "100000000000000000000"},
      {9.999999e20f, "999999900000000000000"},
      {1e21f, "1e+21"},
      {-1e21f, "-1e+21"},
      {FLT_MAX, "3.4028235e+38"},
      {123456789.0f, "123456790"},
      {16777216.0f, "16777216"},
      {1234.5677f, "1234.5677"},
  };
  for (const Case& c : cases) EXPECT_EQ(Float(c.value), c.want) << c.want;
}

TEST(AppendFloat32, NonFiniteAppendsNothing) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (float f : bad) {
    std::string out = "kept";
    EXPECT_FALSE(AppendFloat32(out, f));
    EXPECT_EQ(out, "kept");
  }
}

// Every output must read back as the same float and use no more significant
// digits than the shortest scientific form: checked over a spread of bit
// patterns covering all exponents.
TEST(AppendFloat32, ReadsBackWithTheFewestDigits) {
  // The bit patterns run from the smallest denormal to just below infinity, positive values only.
  // The step is about a million, and one exponent spans 2^23 patterns, so each is hit at least
  // eight times.
  for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 0x000F4243u) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    const std::string text = Float(f);
    float back = -1;
    ASSERT_TRUE(ParseFloat32(text, back)) << text;
    ASSERT_EQ(back, f) << text;

    char sci[32];
    // Without a precision, to_chars writes the fewest digits that read back exactly. It adds no
    // terminating NUL, so the length comes from r.ptr.
    auto r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
    std::size_t shortest = 0;
    for (char c : s.substr(0, s.find('e'))) shortest += c >= '0' && c <= '9';
    std::string_view mantissa(text);
    // The exponent is cut off first, or its digits would be counted as significant.
    if (auto e = mantissa.find('e'); e != std::string_view::npos) mantissa = mantissa.substr(0, e);
    // Significant digits: drop leading zeros and the padding zeros of the
    // plain form.
    std::string digits;
    // For "0.000001" the zeros in front are dropped and "1" remains. For 1e20 all 21 digits are
    // collected, and the trimming below removes zeros only down to the shortest count.
    for (char c : mantissa) {
      if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
    }
    while (digits.size() > shortest && digits.back() == '0') digits.pop_back();
    ASSERT_EQ(digits.size(), shortest) << text << " vs " << s;
  }
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(AppendQuoted, EscapesForHtmlAndScripts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"12345678903", R"("12345678903")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"\xe2\x80\xaa\xe2\x80\xa7", "\"\xe2\x80\xaa\xe2\x80\xa7\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"/", R"("/")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.want;
}

// Minimal escaping differs from the HTML-safe kind only in the characters a
// page or a script would misread; control characters, quotes and broken UTF-8
// come out the same.
TEST(AppendQuoted, MinimalLeavesOnlyTheHtmlCharactersAlone) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<script>&</script>", R"("<script>&</script>")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "\"line\xe2\x80\xa8para\xe2\x80\xa9\""},
      {"say \"hi\" \\ a\nb\rc\td", R"("say \"hi\" \\ a\nb\rc\td")"},
      {std::string("\0\x01\x1f\x7f/", 5), "\"\\u0000\\u0001\\u001f\x7f/\""},
      {"a\xff\xe2\x80|\xed\xa0\x80", R"("a\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // Existing content must stay in front of the quoted text.
    std::string out = "kept";
    AppendQuoted(out, c.in, Escaping::kMinimal);
    EXPECT_EQ(out, "kept" + c.want) << c.want;
  }
}

TEST(AppendQuoted, OutputReadsBackAsTheSameValidText) {
  std::string all;
  // Covers every ASCII character, NUL included. The bytes added next are valid UTF-8, as broken
  // ones would come back as U+FFFD and not match.
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80";
  const std::string doc = Quoted(all);
  Reader r(doc);
  std::string back;
  ASSERT_EQ(r.Peek(), Kind::kString);
  ASSERT_TRUE(r.ReadString(back));
  EXPECT_TRUE(r.Finish());
  EXPECT_EQ(back, all);
}

}  // namespace
}  // namespace accrual::jsoncodec
