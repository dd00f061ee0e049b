#include "internal/store/accruals/inmemory/matcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace accrual::accruals::inmemory {
namespace {

Matcher Build(const std::vector<std::string>& texts) {
  Matcher::Rules rules;
  for (const std::string& t : texts) {
    rules.push_back(std::make_shared<const accruals::Mechanic>(accruals::Mechanic{t, 1, "pt"}));
  }
  return Matcher(std::move(rules));
}

std::string Found(const Matcher& m, std::string_view text) {
  const auto* rule = m.Find(text);
  return rule ? (*rule)->Match : "<none>";
}

TEST(Matcher, FindsTextsHiddenInsideALongerPartialMatch) {
  struct Case {
    std::vector<std::string> texts;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // The automaton is deep inside "abcd" when "bc" ends: only the failure
      // link's output reveals it.
      {{"abcd", "bc"}, "abce", "bc"},   {{"abcd", "c"}, "abcx", "c"},
      {{"she", "hers"}, "ushe", "she"}, {{"hers", "he"}, "xhex", "he"},
      {{"aab"}, "aaab", "aab"},         {{"abab", "bac"}, "ababac", "abab"},
      {{"abab", "bac"}, "abac", "bac"}, {{"abc"}, "ab", "<none>"},
      {{"abc"}, "", "<none>"},          {{}, "abc", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Found(Build(c.texts), c.text), c.want);
  }
}

TEST(Matcher, TreatsEveryByteValueAsItself) {
  using namespace std::string_literals;
  Matcher m = Build({"\xff\x80"s, "a\0b"s, "\x7f"s});
  EXPECT_EQ(Found(m, "x\xff\x80y"s), "\xff\x80"s);
  EXPECT_EQ(Found(m, "a\0b"s), "a\0b"s);
  EXPECT_EQ(Found(m, "\x7f"s), "\x7f"s);
  EXPECT_EQ(Found(m, "\x80\xff a\0c \xfe"s), "<none>");
  EXPECT_EQ(Found(m, "ab"s), "<none>");
}

TEST(Matcher, LongRepetitiveTextAgainstManyLongTexts) {
  // Texts a..ab of every length up to 300 against a run of a's: every prefix
  // of the run is a partial match, and none completes until the final b.
  std::vector<std::string> texts;
  for (int n = 1; n <= 300; ++n) texts.push_back(std::string(n, 'a') + "b");
  Matcher m = Build(texts);
  std::string run(100000, 'a');
  EXPECT_EQ(Found(m, run), "<none>");
  run += 'b';
  const auto* rule = m.Find(run);
  ASSERT_NE(rule, nullptr);
  EXPECT_NE(run.find((*rule)->Match), std::string::npos);
}

}  // namespace
}  // namespace accrual::accruals::inmemory
