/*
 * Feeds JSON bodies to DecodeOrder and checks the resulting order or the exact error message. Most
 * tests are tables of Case run through Check, which decodes into a new Order. Tests that need an
 * order with earlier contents, the sign of a zero or the Matchable mode call the decoder directly.
 * Together they fix the precedence of errors, the rounding of prices, the repair of invalid text,
 * the nesting limit and the rule that a failed decode leaves the order untouched.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "cmd/accrual/models/json.h"

namespace accrual::models {
namespace {

// U+FFFD, the replacement character, as UTF-8 bytes.
const std::string kFFFD = "\xef\xbf\xbd";

// Goods must agree in order, and prices are compared exactly, without a tolerance. As 0 equals -0
// here, the sign of a zero price needs a check of its own.
bool SameGoods(const std::vector<OrderGood>& a, const std::vector<OrderGood>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Description != b[i].Description || a[i].Price != b[i].Price) return false;
  }
  return true;
}

// One body and what it decodes to: error is the decoder's message, empty when
// the body is accepted and want is the record.
struct Case {
  std::string name;
  std::string body;
  std::string error;
  Order want;
};

// Builds that many arrays nested in one another: Arrays(2) is "[[]]".
std::string Arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Only for failure messages. std::to_string prints six decimals, so two prices that differ by less
// can look the same in the output.
std::string Describe(const Order& o) {
  std::string s = "order=" + o.Order + " goods=[";
  for (const OrderGood& g : o.Goods) s += "{" + g.Description + "," + std::to_string(g.Price) + "}";
  return s + "]";
}

// The ASSERT returns from this function only, so the loops that call it go on to the next case
// after a failure, and the trace names the case that failed.
void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  Order got;
  errs::Error err = DecodeOrder(c.body, got);
  if (!c.error.empty()) {
    EXPECT_EQ(err.message(), c.error);
    return;
  }
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got.Order, c.want.Order);
  EXPECT_TRUE(SameGoods(got.Goods, c.want.Goods)) << Describe(got);
}

// A null good still takes a place in the list as an empty one, whereas a null list gives no goods.
// A repeated "goods" key starts the list afresh: the second array's single good must not inherit
// the description "a" from the first.
TEST(DecodeOrder, RecordShapes) {
  const Case cases[] = {
      {"empty object", "{}", "", {}},
      {"null body", "null", "", {}},
      {"white space around", " \t\r\n{\"order\":\"18\"} \n", "", {"18", {}}},
      {"missing goods", R"({"order":"18"})", "", {"18", {}}},
      {"full order",
       R"({"order":"12345678903","goods":[{"description":"Kettle","price":7000},)"
       R"({"description":"Cup","price":12.35}]})",
       "",
       {"12345678903", {{"Kettle", 7000}, {"Cup", 12.35f}}}},
      {"empty goods", R"({"order":"18","goods":[]})", "", {"18", {}}},
      {"null goods", R"({"order":"18","goods":null})", "", {"18", {}}},
      {"null order", R"({"order":null,"goods":[]})", "", {"", {}}},
      {"null good is a zero good", R"({"goods":[null,{"price":2}]})", "", {"", {{"", 0}, {"", 2}}}},
      {"null inside a good",
       R"({"goods":[{"description":null,"price":null}]})",
       "",
       {"", {{"", 0}}}},
      {"keys in other case",
       R"({"ORDER":"18","Goods":[{"DESCRIPTION":"tea","PRICE":1.5}]})",
       "",
       {"18", {{"tea", 1.5f}}}},
      {"escaped key", R"({"\u006frder":"18"})", "", {"18", {}}},
      {"duplicate key: last wins", R"({"order":"1","order":"2"})", "", {"2", {}}},
      {"exact then folded key: both fill order, last wins",
       R"({"order":"1","ORDER":"2"})",
       "",
       {"2", {}}},
      {"folded then exact key", R"({"ORDER":"2","order":"1"})", "", {"1", {}}},
      {"duplicate price in a good", R"({"goods":[{"price":1,"price":2}]})", "", {"", {{"", 2}}}},
      {"a later goods array replaces an earlier one",
       R"({"goods":[{"description":"a","price":1},{"description":"b"}],"goods":[{"price":2}]})",
       "",
       {"", {{"", 2}}}},
      {"unknown keys with nested values skipped",
       R"({"x":{"a":[1,{"b":null}],"c":"s\"}"},"order":"18","y":[true,false,null,-1.5e3],)"
       R"("goods":[{"description":"a","extra":{"z":[[]]},"price":1}],"zz":"\ud800"})",
       "",
       {"18", {{"a", 1}}}},
      {"unknown key of any type", R"({"order_id":5,"ord":true,"orders":[]})", "", {"", {}}},
  };
  for (const Case& c : cases) Check(c);
}

// The first mismatch in the body decides the message, whichever field it is in, and a number too
// large for a float counts as one. A syntax error beats an earlier mismatch even at the very end
// of the body, so a mismatch can be reported only once the rest has been scanned.
TEST(DecodeOrder, TypeMismatches) {
  const Case cases[] = {
      {"array body", "[]", "cannot unmarshal array into order record of type object", {}},
      {"number body", "5", "cannot unmarshal number into order record of type object", {}},
      {"string body", R"("18")", "cannot unmarshal string into order record of type object", {}},
      {"number order",
       R"({"order":18})",
       "cannot unmarshal number into field order of type string",
       {}},
      {"bool order",
       R"({"order":true})",
       "cannot unmarshal bool into field order of type string",
       {}},
      {"object goods",
       R"({"goods":{}})",
       "cannot unmarshal object into field goods of type array",
       {}},
      {"number good",
       R"({"goods":[1]})",
       "cannot unmarshal number into field goods item of type object",
       {}},
      {"string price",
       R"({"goods":[{"price":"10"}]})",
       "cannot unmarshal string into field goods.price of type float32",
       {}},
      {"array description",
       R"({"goods":[{"description":["a"]}]})",
       "cannot unmarshal array into field goods.description of type string",
       {}},
      {"first mismatch in document order wins",
       R"({"goods":[{"price":"1"}],"order":18})",
       "cannot unmarshal string into field goods.price of type float32",
       {}},
      {"first mismatch wins the other way round",
       R"({"order":18,"goods":[{"price":"1"}]})",
       "cannot unmarshal number into field order of type string",
       {}},
      {"overflow is a mismatch in document order",
       R"({"goods":[{"price":1e39}],"order":1})",
       "number 1e39 overflows field goods.price of type float32",
       {}},
      {"syntax error after a mismatch wins",
       R"({"order":18,"goods":[}])",
       "invalid character '}' looking for beginning of value",
       {}},
      {"syntax error at the very end wins",
       R"({"order":18} x)",
       "invalid character 'x' after top-level value",
       {}},
  };
  for (const Case& c : cases) Check(c);
}

// The message depends on what the scanner expects at that point. In 01 the 0 is already a complete
// number, so the 1 is refused as a character after a key:value pair, while +1 and .5 fail at their
// first character because no value can begin that way.
TEST(DecodeOrder, SyntaxErrors) {
  const Case cases[] = {
      {"empty body", "", "unexpected end of JSON input", {}},
      {"only white space", "  \n", "unexpected end of JSON input", {}},
      {"trailing garbage", R"({"order":"18"}x)", "invalid character 'x' after top-level value", {}},
      {"two values", R"({} {})", "invalid character '{' after top-level value", {}},
      {"truncated", R"({"order":"18")", "unexpected end of JSON input", {}},
      {"truncated in a string", R"({"order":"18)", "unexpected end of JSON input", {}},
      {"leading zero",
       R"({"goods":[{"price":01}]})",
       "invalid character '1' after object key:value pair",
       {}},
      {"leading plus",
       R"({"goods":[{"price":+1}]})",
       "invalid character '+' looking for beginning of value",
       {}},
      {"bare leading point",
       R"({"goods":[{"price":.5}]})",
       "invalid character '.' looking for beginning of value",
       {}},
      {"bare trailing point",
       R"({"goods":[{"price":1.}]})",
       "invalid character '}' after decimal point in numeric literal",
       {}},
      {"NaN",
       R"({"goods":[{"price":NaN}]})",
       "invalid character 'N' looking for beginning of value",
       {}},
      {"Infinity",
       R"({"goods":[{"price":Infinity}]})",
       "invalid character 'I' looking for beginning of value",
       {}},
      {"form feed is not white space",
       "\f{}",
       "invalid character '\\x0c' looking for beginning of value",
       {}},
      {"raw control byte in a string",
       "{\"order\":\"1\t8\"}",
       "invalid character '\\t' in string literal",
       {}},
      {"bad escape", R"({"order":"\a"})", "invalid character 'a' in string escape code", {}},
      {"single quotes",
       "{'order':'18'}",
       "invalid character '\\'' looking for beginning of object key string",
       {}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(DecodeOrder, PricesRoundToTheNearestFloat) {
  // This is 1 + 2^-23, the float directly above 1.
  const float above_one = std::nextafter(1.0f, 2.0f);
  const Case cases[] = {
      {"largest float", R"({"goods":[{"price":3.4028235e38}]})", "", {"", {{"", FLT_MAX}}}},
      {"just past the largest float",
       R"({"goods":[{"price":3.5e38}]})",
       "number 3.5e38 overflows field goods.price of type float32",
       {}},
      {"negative overflow",
       R"({"goods":[{"price":-3.5e38}]})",
       "number -3.5e38 overflows field goods.price of type float32",
       {}},
      {"underflow is zero", R"({"goods":[{"price":1e-50}]})", "", {"", {{"", 0}}}},
      {"exponent forms",
       R"({"goods":[{"price":1E2},{"price":25e-1},{"price":-0}]})",
       "",
       {"", {{"", 100}, {"", 2.5f}, {"", 0}}}},
      // Halfway between 1 and the next float plus a 1 in the 40th digit: the
      // nearest float is the upper one, while rounding through a double would
      // give 1.
      {"40 significant digits",
       R"({"goods":[{"price":1.000000059604644775390625000000000000001}]})",
       "",
       {"", {{"", above_one}}}},
  };
  for (const Case& c : cases) Check(c);

  // A tiny negative price becomes zero but keeps its sign, which the table above cannot show
  // because its comparison treats both zeros as equal.
  Order o;
  ASSERT_TRUE(DecodeOrder(R"({"goods":[{"price":-1e-50}]})", o).ok());
  ASSERT_EQ(o.Goods.size(), 1u);
  EXPECT_TRUE(std::signbit(o.Goods[0].Price));
}

TEST(DecodeOrder, TextIsMadeValidUtf8) {
  const Case cases[] = {
      {"unpaired high surrogate",
       R"({"goods":[{"description":"\ud800"}]})",
       "",
       {"", {{kFFFD, 0}}}},
      {"high surrogate then a letter",
       R"({"goods":[{"description":"\ud800\u0041"}]})",
       "",
       {"", {{kFFFD + "A", 0}}}},
      {"valid pair",
       R"({"goods":[{"description":"\ud83d\ude00"}]})",
       "",
       {"", {{"\xf0\x9f\x98\x80", 0}}}},
      {"byte 0xff",
       "{\"goods\":[{\"description\":\"a\xff"
       "b\"}]}",
       "",
       {"", {{"a" + kFFFD + "b", 0}}}},
      {"overlong NUL",
       "{\"goods\":[{\"description\":\"\xc0\x80\"}]}",
       "",
       {"", {{kFFFD + kFFFD, 0}}}},
      {"encoded surrogate", "{\"order\":\"\xed\xa0\x80\"}", "", {kFFFD + kFFFD + kFFFD, {}}},
      {"valid UTF-8 kept", "{\"order\":\"caf\xc3\xa9\"}", "", {"caf\xc3\xa9", {}}},
  };
  for (const Case& c : cases) Check(c);
}

// In the last case the number order is a mismatch that comes before the deep arrays, yet the depth
// error is the one reported, just as a syntax error would be.
TEST(DecodeOrder, NestingLimitCountsTheRecordItself) {
  // The record's object is one level, the arrays inside the unknown member the
  // rest: 10000 levels in all pass, 10001 do not.
  const Case cases[] = {
      {"10000 levels", "{\"x\":" + Arrays(9999) + "}", "", {}},
      {"10001 levels", "{\"x\":" + Arrays(10000) + "}", "exceeded max depth", {}},
      {"deep body with a number order",
       "{\"order\":1,\"x\":" + Arrays(10000) + "}",
       "exceeded max depth",
       {}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(DecodeOrder, FieldsAbsentKeepTheirValuesAndErrorsChangeNothing) {
  // The starting contents differ from what a new Order holds, so a field that was wrongly reset
  // would show.
  const Order before{"keep", {{"old", 1}}};

  Order o = before;
  ASSERT_TRUE(DecodeOrder(R"({"order":null,"other":1})", o).ok());
  EXPECT_EQ(o.Order, "keep");
  EXPECT_TRUE(SameGoods(o.Goods, before.Goods));

  ASSERT_TRUE(DecodeOrder("null", o).ok());
  EXPECT_EQ(o.Order, "keep");
  EXPECT_TRUE(SameGoods(o.Goods, before.Goods));

  // Null means different things for the two fields: a null order keeps its old value, while null
  // goods empty the list.
  ASSERT_TRUE(DecodeOrder(R"({"goods":null})", o).ok());
  EXPECT_EQ(o.Order, "keep");
  EXPECT_TRUE(o.Goods.empty());

  // Each body sets a valid order before it goes wrong, by a mismatch, by trailing text or by an
  // overflow. A decoder that wrote straight into the target would leave "new" behind.
  const char* bad[] = {R"({"order":"new","goods":5})", R"({"order":"new","goods":[]} x)",
                       R"({"order":"new","goods":[{"price":1e39}]})"};
  for (const char* body : bad) {
    // Restored on each round, so one body's damage cannot hide or cause another's failure.
    o = before;
    EXPECT_FALSE(DecodeOrder(body, o).ok()) << body;
    EXPECT_EQ(o.Order, "keep") << body;
    EXPECT_TRUE(SameGoods(o.Goods, before.Goods)) << body;
  }
}

// Whether a good stays depends on its final description: the one with "y" and then an empty string
// is dropped, and the one whose price comes before its description is kept. The decision therefore
// has to wait for the end of the good.
TEST(DecodeOrder, MatchableGoodsLeaveOutThoseWithoutDescription) {
  Order o;
  ASSERT_TRUE(DecodeOrder(R"({"order":"18","goods":[{},null,{"description":"","price":5},)"
                          R"({"description":"tea","price":2},{"price":3,"description":"x"},)"
                          R"({"description":"y","description":""}]})",
                          o, GoodsKept::Matchable)
                  .ok());
  EXPECT_EQ(o.Order, "18");
  EXPECT_TRUE(SameGoods(o.Goods, {{"tea", 2}, {"x", 3}})) << Describe(o);

  // Errors are found in goods left out too.
  Order kept{"keep", {}};
  // Skipping a good does not skip its checks: the good has no description and would be left out,
  // but its price overflows and fails the whole body.
  EXPECT_FALSE(DecodeOrder(R"({"goods":[{"price":1e39}]})", kept, GoodsKept::Matchable).ok());
  EXPECT_EQ(kept.Order, "keep");

  // A million empty goods decode to none, at no cost in memory.
  std::string body = R"({"order":"18","goods":[)";
  for (int i = 0; i < 1'000'000; ++i) body += i ? ",{}" : "{}";
  body += "]}";
  // The order still holds two goods from the first decode, so a capacity of zero also shows that
  // their storage was given up; clearing the vector alone would normally keep it.
  ASSERT_TRUE(DecodeOrder(body, o, GoodsKept::Matchable).ok());
  EXPECT_TRUE(o.Goods.empty());
  EXPECT_EQ(o.Goods.capacity(), 0u);
}

// Reads a list of 100,000 goods and checks the count and the last entry, which would be off if
// goods were lost or mixed up on the way.
TEST(DecodeOrder, LargeBodyOfManyGoods) {
  std::string body = R"({"order":"18","goods":[)";
  const int n = 100'000;
  for (int i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    body += R"({"description":"good )" + std::to_string(i) + R"(","price":)" + std::to_string(i) +
            ".5}";
  }
  body += "]}";
  Order o;
  ASSERT_TRUE(DecodeOrder(body, o).ok());
  ASSERT_EQ(o.Goods.size(), static_cast<size_t>(n));
  EXPECT_EQ(o.Goods[n - 1].Description, "good " + std::to_string(n - 1));
  // The last price is 99999.5, which a float holds exactly, so plain equality is enough.
  EXPECT_EQ(o.Goods[n - 1].Price, static_cast<float>(n - 1) + 0.5f);
}

}  // namespace
}  // namespace accrual::models
