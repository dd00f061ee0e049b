/*
 * Supplies the data a run sends: a fixed rule set, random goods, the JSON bodies for both, and
 * order numbers with their check digit. RandomGoods builds descriptions from filler words and
 * match texts and has MatchingRule reject ambiguous ones. The bodies are joined from raw text
 * without escaping, so descriptions, match texts and numbers must not need any. Random choices
 * come from the caller's generator, while OrderNumbers::Next counts upwards within its owner's
 * range.
 */
#include "tools/soak/catalog.h"

#include <array>

namespace accrual::soak {

namespace {

// Words around a match text. None holds a match text, and a space always
// separates them from it, so no description gains a second rule by accident;
// RandomGoods checks that anyway.
constexpr std::array<std::string_view, 14> kFillers = {
    "red",   "large",
    "set",   "cable",
    "pack",  "deluxe",
    "mini",  "steel",
    "blue",  "case",
    "cover", "2l",
    "kit",   "\xd0\xbd\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9"};

// Prices that exercise the rounding: products that land just above a
// hundredth in 32-bit arithmetic, sums already whole, exponent notation.
constexpr std::array<std::string_view, 14> kPrices = {"5",      "0.1", "99.99", "19.99",    "700",
                                                      "900",    "300", "0.01",  "12345.67", "1e3",
                                                      "2.5E-1", "1",   "33.33", "0.5"};

// Next adds owner * 10^10 and a sequence number to this. Owner 3 starts at body 400030000000000,
// whose check digit is 6, giving 4000300000000006.
constexpr int64_t kBase = 400000000000000;  // 15 digits before the check digit

}  // namespace

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = {
      {"kettle", "10", "%"},       {"laptop", "15", "pt"},        {"blender", "3", "%"},
      {"toaster", "5", "%"},       {"headphones", "0.001", "pt"}, {"umbrella", "12.5", "pt"},
      {"scooter", "100", "%"},     {"caf\xc3\xa9", "2.5", "pt"},  {"notebook", "7.5", "%"},
      {"garden hose", "0.3", "%"}, {"sofa", "250", "pt"},         {"lamp", "33.3", "%"},
  };
  return rules;
}

// The reward goes in without quotes because it is already JSON number text.
std::string RuleBody(const Rule& rule) {
  return R"({"match":")" + rule.match + R"(","reward":)" + rule.reward + R"(,"reward_type":")" +
         rule.type + R"("})";
}

int MatchingRule(std::string_view description) {
  int found = -1;
  const auto& rules = Rules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (description.find(rules[i].match) == std::string_view::npos) continue;
    // Only a second rule makes a description ambiguous; one match text occurring twice still
    // counts once.
    if (found != -1) return -2;
    found = static_cast<int>(i);
  }
  return found;
}

std::vector<Good> RandomGoods(std::mt19937_64& rng) {
  const auto& rules = Rules();
  std::vector<Good> goods(rng() % 7);
  for (Good& g : goods) {
    do {
      std::string d(kFillers[rng() % kFillers.size()]);
      // About seven goods in ten get a match text; the rest are two filler words that earn
      // nothing.
      if (rng() % 10 < 7) d.append(" ").append(rules[rng() % rules.size()].match);
      d.append(" ").append(kFillers[rng() % kFillers.size()]);
      g.description = std::move(d);
    } while (MatchingRule(g.description) == -2);
    if (rng() % 2 == 0) {
      g.price = kPrices[rng() % kPrices.size()];
    } else {
      uint64_t cents = 1 + rng() % 9999999;  // 0.01 to 99999.99
      std::string frac = std::to_string(cents % 100);
      // The fraction is padded to two digits: 1205 cents gives "12" and "5", which must become
      // 12.05 and not 12.5.
      g.price = std::to_string(cents / 100) + "." + (frac.size() == 1 ? "0" : "") + frac;
    }
  }
  return goods;
}

std::string OrderBody(std::string_view number, const std::vector<Good>& goods) {
  std::string out = R"({"order":")";
  out.append(number).append(R"(","goods":[)");
  for (std::size_t i = 0; i < goods.size(); ++i) {
    if (i) out += ',';
    out.append(R"({"description":")").append(goods[i].description);
    out.append(R"(","price":)").append(goods[i].price).append("}");
  }
  out += "]}";
  return out;
}

// This is the Luhn sum, taken from the right. The last digit of body is doubled because the check
// digit will stand behind it. For 7992739871 the sum is 67, so the digit is 3; the outer % 10
// turns a 10 into 0 when the sum is already a multiple of ten.
int CheckDigit(int64_t body) {
  int sum = 0;
  for (int i = 0; body > 0; ++i, body /= 10) {
    int digit = static_cast<int>(body % 10);
    if (i % 2 == 0) {
      digit *= 2;
      if (digit > 9) digit -= 9;
    }
    sum += digit;
  }
  return (10 - sum % 10) % 10;
}

std::string OrderNumbers::Next() {
  // The owner is widened before multiplying, as the product does not fit 32 bits. An owner has
  // 10^10 numbers before it would run into the next one's range.
  int64_t body = kBase + static_cast<int64_t>(owner_) * 10000000000 + seq_++;
  return std::to_string(body) + static_cast<char>('0' + CheckDigit(body));
}

std::string OrderNumbers::Unissued(std::mt19937_64& rng) const {
  // Owners 500 to 599 are never given out, so these numbers stay unknown.
  int64_t body = kBase + 500 * int64_t{10000000000} + static_cast<int64_t>(rng() % 1000000000);
  return std::to_string(body) + static_cast<char>('0' + CheckDigit(body));
}

std::string OrderNumbers::Failing(std::mt19937_64& rng) {
  int64_t body = kBase + static_cast<int64_t>(rng() % 1000000000000);
  // One above the right digit, with 9 going round to 0, can never be the right one.
  return std::to_string(body) + static_cast<char>('0' + (CheckDigit(body) + 1) % 10);
}

}  // namespace accrual::soak
