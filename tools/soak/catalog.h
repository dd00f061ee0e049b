#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace accrual::soak {

// Rule is one reward rule of the fixed set, its numbers kept as the text sent
// so that the checker reads them exactly as the service does.
struct Rule {
  std::string match;
  std::string reward;  // JSON number text
  std::string type;    // "%" or "pt"
};

// Good is one line of an order; price is JSON number text.
struct Good {
  std::string description;
  std::string price;
};

// The fixed rule set registered before the load starts. No match text occurs
// inside another one or inside a filler word.
const std::vector<Rule>& Rules();

// The body that registers rule.
std::string RuleBody(const Rule& rule);

// The index of the one rule whose match text occurs in description, -1 when
// none does, -2 when several do (such a good would make the expected accrual
// depend on the store's choice).
int MatchingRule(std::string_view description);

// Goods for a fresh order, 0 to 6 of them, each description holding at most
// one rule's match text and most of them exactly one.
std::vector<Good> RandomGoods(std::mt19937_64& rng);

// The body that submits an order.
std::string OrderBody(std::string_view number, const std::vector<Good>& goods);

// The digit that makes body followed by it pass the order-number check.
int CheckDigit(int64_t body);

// OrderNumbers hands out order numbers that pass the check and never repeat:
// each owner (a worker, the probe, the shutdown burst) has a range of its own.
class OrderNumbers {
 public:
  explicit OrderNumbers(int owner) : owner_(owner) {}
  std::string Next();
  // A number that passes the check but that this owner never hands out.
  std::string Unissued(std::mt19937_64& rng) const;
  // A number that fails the check.
  static std::string Failing(std::mt19937_64& rng);

 private:
  int owner_;
  int64_t seq_ = 0;
};

}  // namespace accrual::soak
