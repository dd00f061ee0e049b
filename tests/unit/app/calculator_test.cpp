/*
 * Checks the amount calculateAccrual gives for an order's goods against rules held in a FakeStore.
 * The table covers matching, percent and point rewards, and rounding; two further tests cover a
 * sum too large for a float and a look-up that fails. The calculation is called directly, with no
 * queue or calculator thread involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cmd/accrual/app/app.h"
#include "tests/unit/app/fake_store.h"

namespace accrual {
namespace {

struct Rule {
  std::string match;
  float reward;
  std::string type;
};

struct Case {
  const char* name;
  std::vector<Rule> rules;
  std::vector<models::OrderGood> goods;
  float accrual;
};

TEST(CalculateAccrual, FollowsThe32BitStepsAndRoundsUpToHundredths) {
  // In the worked example 10 % of 700 gives 70, the laptop rule adds 15 points, and the cable
  // matches no rule and adds nothing: 85. Rounding acts on the 32-bit result, so 3 % of 5, which
  // lies a hair above 0.15, becomes 0.16.
  const Case cases[] = {
      {"worked example",
       {{"kettle", 10, "%"}, {"laptop", 15, "pt"}},
       {{"electric kettle", 700}, {"laptop bag", 900}, {"cable", 300}},
       85},
      {"5 % of 99.99 rounds 4.9995 up", {{"tv", 5, "%"}}, {{"tv", 99.99f}}, 5},
      {"3 % of 19.99 rounds 0.5997 up", {{"tv", 3, "%"}}, {{"tv", 19.99f}}, 0.6f},
      {"rounding always goes up", {{"tv", 0.001f, "pt"}}, {{"tv", 1}}, 0.01f},
      {"3 % of 5 lies just above 0.15", {{"tv", 3, "%"}}, {{"tv", 5}}, 0.16f},
      {"10 % of 0.1 lies just above 0.01", {{"tv", 10, "%"}}, {{"tv", 0.1f}}, 0.02f},
      {"whole hundredths stay", {{"tv", 12.5f, "pt"}}, {{"tv", 1000}}, 12.5f},
      {"one rule serves several goods", {{"pen", 3, "pt"}}, {{"red pen", 1}, {"blue pen", 2}}, 6},
      {"points ignore the price", {{"pen", 3, "pt"}}, {{"pen", 0}}, 3},
      {"no goods", {{"pen", 3, "pt"}}, {}, 0},
      {"no good matches", {{"pen", 3, "pt"}}, {{"Pen", 1}, {"marker", 2}}, 0},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<apptest::FakeStore>();
    for (const Rule& r : c.rules) store->Add(r.match, r.reward, r.type);
    auto a = app::NewInstance(store);

    models::Order o{"18", c.goods};
    auto [acc, err] = a->calculateAccrual(context::Context(), o);
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(acc.Order, "18") << c.name;
    EXPECT_EQ(acc.Status, "PROCESSED") << c.name;
    // An exact comparison, so a result that is even one float step away fails.
    EXPECT_EQ(acc.Accrual, c.accrual) << c.name;
  }
}

TEST(CalculateAccrual, OverflowingSumIsNotFinite) {
  auto store = std::make_shared<apptest::FakeStore>();
  // Each good earns 3e38, which a float can hold; two make 6e38, beyond its maximum of about
  // 3.4e38. The calculation reports no error, only a sum that is not finite.
  store->Add("gold", 3e38f, "pt");
  auto a = app::NewInstance(store);
  auto [acc, err] = a->calculateAccrual(context::Context(), {"18", {{"gold", 1}, {"gold", 1}}});
  ASSERT_FALSE(err);
  EXPECT_FALSE(std::isfinite(acc.Accrual));
}

TEST(CalculateAccrual, StoreFailureIsReturned) {
  auto store = std::make_shared<apptest::FakeStore>();
  store->Add("tv", 5, "pt");
  const errs::Error unavailable = errs::Error::New("store unavailable");
  store->beforeMatch = [&](std::string_view) { return unavailable; };
  auto a = app::NewInstance(store);
  auto [acc, err] = a->calculateAccrual(context::Context(), {"18", {{"tv", 1}}});
  // The store's own error must stay recognisable, not just some failure.
  EXPECT_TRUE(err.Is(unavailable));
}

}  // namespace
}  // namespace accrual
