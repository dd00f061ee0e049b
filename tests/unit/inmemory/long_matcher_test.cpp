/*
 * Checks the compact automaton for long texts, first on hand-made cases and then against both
 * Matcher and a plain substring search on random input. The helpers turn strings into rules and a
 * lookup into the text of the rule it found, so that expectations read as strings.
 */
#include "internal/store/accruals/inmemory/long_matcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/store/accruals/inmemory/matcher.h"

namespace accrual::accruals::inmemory {
namespace {

Matcher::Rules Rules(const std::vector<std::string>& texts) {
  Matcher::Rules rules;
  for (const std::string& t : texts) {
    rules.push_back(std::make_shared<const accruals::Mechanic>(accruals::Mechanic{t, 1, "pt"}));
  }
  return rules;
}

// A template, so any automaton whose Find returns a pointer to a rule, or null for no match, will
// do. It returns the text by value, which lets callers pass a temporary automaton.
template <class Automaton>
std::string Found(const Automaton& m, std::string_view text) {
  const auto* rule = m.Find(text);
  return rule ? (*rule)->Match : "<none>";
}

TEST(LongMatcher, FindsTextsAlongChainsAndSideBranches) {
  struct Case {
    std::vector<std::string> texts;
    std::string text;
    std::string want;
  };
  // In "abac" with "abab" and "bac", the c does not continue "aba"; the search falls back to its
  // suffix "ba", a prefix of "bac", and completes that. Likewise a run of a's longer than four
  // must keep "aaaa" as the partial match until the # arrives.
  const Case cases[] = {
      // "bc" ends inside "abcd": only the failure link's flag reveals it.
      {{"abcd", "bc"}, "abce", "bc"},
      {{"she", "hers"}, "ushe", "she"},
      {{"hers", "he"}, "xhex", "he"},
      {{"aab"}, "aaab", "aab"},
      {{"abab", "bac"}, "abac", "bac"},
      // Texts that branch off one another's chains, and one that is a prefix
      // of another (its end sits in the middle of a chain).
      {{"abcx", "abcy", "abcz", "ab"}, "xxabcz", "ab"},
      {{"abcx", "abcy", "abcz"}, "xxabcyy", "abcy"},
      {{"abcx", "abcy", "abcz"}, "abcabcw", "<none>"},
      {{"aaaa#1", "aaaa#2", "aaaa#3"}, "aaaaaaaa#3", "aaaa#3"},
      {{"aaaa#1", "aaaa#2", "aaaa#3"}, "aaaaaaaaaa#", "<none>"},
      {{"abc"}, "ab", "<none>"},
      {{"abc"}, "", "<none>"},
      {{}, "abc", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Found(LongMatcher(Rules(c.texts)), c.text), c.want);
  }
}

TEST(LongMatcher, TreatsEveryByteValueAsItself) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after an embedded zero, which a plain literal would lose. High
  // bytes would index wrongly if taken as negative chars.
  LongMatcher m(Rules({"\xff\x80"s, "a\0b"s, "a\0c"s, "\x7f"s}));
  EXPECT_EQ(Found(m, "x\xff\x80y"s), "\xff\x80"s);
  EXPECT_EQ(Found(m, "a\0c"s), "a\0c"s);
  // Near misses: the two high bytes in reverse order, and a zero byte after a that leads to
  // neither b nor c.
  EXPECT_EQ(Found(m, "\x80\xff a\0d \xfe"s), "<none>");
}

// Both automata, built over random texts that overlap heavily (tiny
// alphabets, periodic texts, many texts behind one prefix), must say whether
// some text occurs exactly as a plain scan does, and name one that does.
TEST(AutomataProperty, AgreeWithAPlainScan) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(77);
  int hits = 0, misses = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string alphabet = round % 3 == 0 ? "a" : round % 3 == 1 ? "ab" : "ab#";
    auto random_text = [&](std::size_t length) {
      std::string s;
      for (std::size_t i = 0; i < length; ++i) s += alphabet[rng() % alphabet.size()];
      return s;
    };
    // Repeats a unit of one to four letters and cuts it to length, possibly mid-unit; length 0
    // gives an empty string.
    auto periodic = [&](std::size_t length) {
      std::string unit = random_text(1 + rng() % 4), s;
      while (s.size() < length) s += unit;
      s.resize(length);
      return s;
    };
    const std::string prefix = periodic(rng() % 30);
    std::vector<std::string> texts;
    const int count = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < count; ++i) {
      // Each branch adds at least one letter, so no text is empty, though duplicates can occur.
      switch (rng() % 3) {
        case 0:
          texts.push_back(prefix + random_text(1 + rng() % 4));
          break;
        case 1:
          texts.push_back(periodic(1 + rng() % 40) + random_text(rng() % 2));
          break;
        default:
          texts.push_back(random_text(1 + rng() % 12));
      }
    }
    const Matcher::Rules rules = Rules(texts);
    const Matcher fast(rules);
    const LongMatcher compact(rules);
    for (int q = 0; q < 40; ++q) {
      std::string text =
          q % 2 ? periodic(rng() % 200) + random_text(rng() % 3) : random_text(rng() % 60);
      bool expected = false;
      // The reference answer: true if at least one text is a substring.
      for (const std::string& t : texts) expected |= text.find(t) != std::string::npos;
      const auto* a = fast.Find(text);
      const auto* b = compact.Find(text);
      ASSERT_EQ(a != nullptr, expected) << "round " << round << " text " << text;
      ASSERT_EQ(b != nullptr, expected) << "round " << round << " text " << text;
      // Several texts may occur at once and the automata may name different ones, so the check is
      // that the named text occurs, not which it is.
      if (b) {
        EXPECT_NE(text.find((*b)->Match), std::string::npos);
        ++hits;
      } else {
        ++misses;
      }
    }
  }
  // Of the 12000 queries, a fair share must fall on each side, or agreement would prove little.
  EXPECT_GT(hits, 1000);
  EXPECT_GT(misses, 1000);
}

}  // namespace
}  // namespace accrual::accruals::inmemory
