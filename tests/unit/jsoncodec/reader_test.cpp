/*
 * Checks a JSON pull reader, its field-name lookup and its decimal-to-float parser, mostly through
 * tables that pair an input with the expected result. The syntax tests push whole documents
 * through Skip and Finish and compare the error text exactly, so a change of wording breaks them.
 * The object tests drive the reader step by step: EnterObject, then NextMember until it returns
 * false, with each value consumed before the next call, and Finish last. Failed parses are checked
 * too, for the message they leave or for an output that must stay untouched.
 */
#include "internal/pkg/jsoncodec/reader.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace accrual::jsoncodec {
namespace {

// Walks a whole document as an unknown value; the error message, or "" when the
// document is well-formed.
std::string Walk(std::string_view doc) {
  // The return values of Skip and Finish are ignored on purpose: the first error has to survive
  // the later call and come out of Result. For "[1,]" the message is the one about ']', raised
  // inside Skip, and not something Finish would say about leftover input.
  Reader r(doc);
  r.Skip();
  r.Finish();
  errs::Error err = r.Result();
  return err.ok() ? "" : err.message();
}

std::string Nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ReaderSyntax, WellFormedDocumentsPass) {
  // Skipping checks grammar only. A 30-digit number passes because no range is applied, a repeated
  // key passes, and raw bytes that are not UTF-8 pass as well.
  const char* docs[] = {
      "0",
      "-0",
      "-12.5e-3",
      "1E+2",
      "1e2",
      "123456789012345678901234567890",
      " \t\r\n{ \"a\" : [ 1 , true , false , null , \"x\" , { } , [ ] ] } \n",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"",
      "[[],[[]],{\"a\":{\"b\":[{}]}}]",
      "\"\xff\xfe raw bytes are not a syntax error\"",
      "{\"a\":1,\"a\":2}",
  };
  for (const char* d : docs) EXPECT_EQ(Walk(d), "") << d;
}

TEST(ReaderSyntax, ErrorsNameTheCharacterAndWhereItWasFound) {
  // doc is a std::string and not a char pointer because one case holds a NUL byte inside the
  // literal; that case passes its length of 5 explicitly, or the text would end at the NUL.
  struct Case {
    std::string doc;
    std::string message;
  };
  // Input that stops early gives the end-of-input message wherever it stops, while a wrong
  // character is named with its context. "1." has merely ended, but "1.e5" has a wrong 'e'. A
  // leading 0 completes a number, so the 1 in "01" is reported as whatever may not follow a value
  // there: after the top-level value, an array element or a key:value pair.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{\"a\":[1,2", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"Infinity", "invalid character 'I' looking for beginning of value"},
      {"-Infinity", "invalid character 'I' in numeric literal"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"null x", "invalid character 'x' after top-level value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"a\0b\"", 5), "invalid character '\\x00' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\ud800\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"[\"a\",1,{\"b\":[tru]}]", "invalid character ']' in literal true (expecting 'e')"},
  };
  for (const Case& c : cases) EXPECT_EQ(Walk(c.doc), c.message) << c.doc;
}

TEST(ReaderSyntax, NestingIsLimitedWithoutRecursion) {
  // The limit is inclusive: exactly kMaxDepth open brackets are accepted and one more is refused.
  EXPECT_EQ(Walk(Nested(kMaxDepth)), "");
  EXPECT_EQ(Walk(Nested(kMaxDepth + 1)), "exceeded max depth");
  // Far deeper than any stack would take by recursion: refused at the limit,
  // before the rest is even looked at.
  EXPECT_EQ(Walk(std::string(1'000'000, '[')), "exceeded max depth");

  // Objects must count against the same limit as arrays, so the boundary is tried again with
  // kMaxDepth objects around a 1, then with one more wrapped outside.
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"k\":";
  objects += "1";
  objects += std::string(kMaxDepth, '}');
  EXPECT_EQ(Walk(objects), "");
  EXPECT_EQ(Walk(std::string("{\"k\":").append(objects).append("}")), "exceeded max depth");

  // Depth is released on the way out: siblings may each go to the limit.
  std::string siblings = std::string("[")
                             .append(Nested(kMaxDepth - 1))
                             .append(",")
                             .append(Nested(kMaxDepth - 1))
                             .append("]");
  EXPECT_EQ(Walk(siblings), "");
}

TEST(ReaderSyntax, NestingCountsEveryLevelAboveASkippedValue) {
  // A record object holding an unknown member: the object is a level too.
  auto doc = [](int arrays) { return std::string("{\"x\":").append(Nested(arrays)).append("}"); };
  // The enclosing object takes one level, so kMaxDepth - 1 arrays inside it land exactly on the
  // limit and kMaxDepth arrays go one past it.
  const std::string allowed = doc(kMaxDepth - 1), tooDeep = doc(kMaxDepth);
  Reader ok(allowed);
  // The caller owns this flag. It must be true before the first NextMember of an object and is
  // then passed back unchanged by the caller, which is why it is set again before the second
  // reader starts.
  bool first = true;
  std::string_view key;
  ASSERT_TRUE(ok.EnterObject());
  ASSERT_TRUE(ok.NextMember(first, key));
  EXPECT_TRUE(ok.Skip());
  // NextMember returns false at the closing brace, and also on an error; the successful Finish
  // that follows shows that this was the ordinary end.
  EXPECT_FALSE(ok.NextMember(first, key));
  EXPECT_TRUE(ok.Finish());

  Reader deep(tooDeep);
  first = true;
  ASSERT_TRUE(deep.EnterObject());
  ASSERT_TRUE(deep.NextMember(first, key));
  // EnterObject and NextMember succeed because the object alone is within the limit. Skip must
  // start from the depth already open; counting from zero, it would accept these arrays.
  EXPECT_FALSE(deep.Skip());
  EXPECT_EQ(deep.Result().message(), "exceeded max depth");
}

// Decodes a document that is one string.
std::string Str(std::string_view doc) {
  Reader r(doc);
  // Starting with old content shows that ReadString replaces the string instead of appending to
  // it; even the empty document string has to clear it.
  std::string out = "stale";
  EXPECT_EQ(r.Peek(), Kind::kString) << doc;
  EXPECT_TRUE(r.ReadString(out)) << doc;
  EXPECT_TRUE(r.Finish()) << doc;
  return out;
}

TEST(ReaderString, EscapesAndBytesAreDecoded) {
  // U+FFFD, the replacement character, as UTF-8.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string doc;
    std::string want;
  };
  // A surrogate pair joins into one character: d83d and de00 give U+1F600. A half without its
  // partner becomes one U+FFFD and what follows is still read on its own, so in d800 d800 dc00
  // only the first is replaced and the other two form U+10000. Broken UTF-8 yields one U+FFFD per
  // byte, three for ed a0 80. The literal with ff is split before the b, which would otherwise be
  // taken as another hex digit.
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800x")", fffd + "x"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\"a\xff"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xc0\x80\"", fffd + fffd},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},
      {"\"\xe0\x80\x80\"", fffd + fffd + fffd},
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"\xe2\x82\"", fffd + fffd},
      {"\"\xe2\x82x\"", fffd + fffd + "x"},
      {"\"\x80\"", fffd},
      {"\"\xc3\"", fffd},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.doc), c.want) << c.doc;
}

TEST(ReaderObject, KeysAreDecodedBeforeMatching) {
  const std::string_view keys[] = {"order"};
  // The raw literal keeps the backslashes for the reader to decode. The keys become "order", an
  // exact match, "ORDER", a match by case folding, and x followed by U+FFFD, which matches nothing
  // and gives -1.
  Reader r(R"({"\u006frder":1,"ORD\u0045R":2,"x\ud800":3})");
  bool first = true;
  std::string_view key;
  std::vector<int> found;
  ASSERT_TRUE(r.EnterObject());
  while (r.NextMember(first, key)) {
    found.push_back(FieldIndex(key, keys));
    ASSERT_TRUE(r.Skip());
  }
  EXPECT_TRUE(r.Finish());
  EXPECT_EQ(found, (std::vector<int>{0, 0, -1}));
}

TEST(FieldIndex, ExactKeyFirstThenFirstCaseFoldedField) {
  // Two fields differ only in case, so the order of the passes shows. "match" must give 1 although
  // field 0 also folds to it; "MATCH" equals neither exactly and takes the first that folds, 0.
  const std::string_view keys[] = {"Match", "match", "reward_type"};
  EXPECT_EQ(FieldIndex("match", keys), 1);
  EXPECT_EQ(FieldIndex("Match", keys), 0);
  EXPECT_EQ(FieldIndex("MATCH", keys), 0);
  EXPECT_EQ(FieldIndex("Reward_Type", keys), 2);
  EXPECT_EQ(FieldIndex("reward-type", keys), -1);
  EXPECT_EQ(FieldIndex("matc", keys), -1);
  EXPECT_EQ(FieldIndex("", keys), -1);
  // Only ASCII letters fold: '@' is not the upper case of '`'.
  const std::string_view odd[] = {"`"};
  // The two characters differ only in the bit that separates upper from lower case letters, so
  // folding by masking that bit without a letter check would match them.
  EXPECT_EQ(FieldIndex("@", odd), -1);
}

TEST(ParseFloat32, RoundsOnceFromTheDecimalText) {
  const float above_one = std::nextafter(1.0f, 2.0f);
  struct Case {
    std::string text;
    float want;
  };
  // The size of the exponent alone decides nothing: 0.0001e42 is 1e38 and fits. In the last case
  // the 1 stands at decimal place 100,001, so the exponent 100,010 brings it to 1e9.
  const Case cases[] = {
      {"0", 0.0f},
      {"12.35", 12.35f},
      {"-715", -715.0f},
      {"3.4028235e38", FLT_MAX},
      {"-3.4028235e38", -FLT_MAX},
      {"1.4e-45", std::numeric_limits<float>::denorm_min()},
      {"1e-40", 1e-40f},
      {"0.0001e42", 1e38f},
      // Exactly halfway between 1 and the next float, plus a 1 in the 40th
      // significant digit: nearest is the upper float. Through a double the
      // tail is lost, the halfway tie goes to even, and 1 comes out.
      {"1.000000059604644775390625000000000000001", above_one},
      {"1.000000059604644775390625", 1.0f},
      {std::string("1").append(30, '0'), 1e30f},
      {std::string("0.").append(100'000, '0').append("1e100010"), 1e9f},
  };
  for (const Case& c : cases) {
    float got = -1;
    EXPECT_TRUE(ParseFloat32(c.text, got)) << c.text.substr(0, 50);
    EXPECT_EQ(got, c.want) << c.text.substr(0, 50);
  }
  // The tail that makes the difference is out of a double's reach.
  EXPECT_EQ(static_cast<float>(std::stod("1.000000059604644775390625000000000000001")), 1.0f);
}

TEST(ParseFloat32, TooSmallIsSignedZeroTooLargeFails) {
  // Underflow counts as success. 7e-46 lies just under half the smallest denormal, about 1.4e-45,
  // so it rounds to zero and not up.
  const std::string zeros[] = {"1e-50",
                               "-1e-50",
                               "7e-46",
                               "1000e-50",
                               "1e-99999999999999999999",
                               "-0.0e5",
                               std::string("0.").append(100'000, '0').append("1")};
  for (const std::string& t : zeros) {
    float got = 5;
    EXPECT_TRUE(ParseFloat32(t, got)) << t.substr(0, 20);
    EXPECT_EQ(got, 0.0f) << t;
    // -0.0f compares equal to 0.0f, so the sign needs its own check.
    EXPECT_EQ(std::signbit(got), t[0] == '-') << t;
  }
  // 3.4028236e38 is just past the point where rounding to FLT_MAX ends, whereas 3.4028235e38 is
  // still accepted above.
  const std::string huge[] = {"3.5e38",
                              "-3.5e38",
                              "3.4028236e38",
                              "1e39",
                              "1e99999999999999999999",
                              "0.00001e44",
                              std::string("1").append(100'000, '0')};
  for (const std::string& t : huge) {
    float got = 5;
    EXPECT_FALSE(ParseFloat32(t, got)) << t.substr(0, 20);
    // The output is written only on success, so a caller's earlier value survives a failed parse.
    EXPECT_EQ(got, 5) << "left unchanged";
  }
}

}  // namespace
}  // namespace accrual::jsoncodec
