// The rule store contract, checked against every implementation: the same
// cases run on the in-memory store and on the database one.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/accruals/errors.h"
#include "internal/store/accruals/inmemory/store.h"
#include "internal/store/accruals/store.h"
#include "tests/unit/postgres/rule_database.h"

namespace accrual::accruals {
namespace {

using RulePtr = std::shared_ptr<const Mechanic>;

// StoreKind names an implementation and makes empty stores of it.
struct StoreKind {
  // Ends up as the suffix of each test's name, so gtest needs it unique and made of letters and
  // digits.
  std::string name;
  bool needsDatabase = false;
  // How many times the slower cases repeat; registrations cost a round trip
  // to the server on the database.
  int rounds = 1;
  // Called afresh for each store a test wants. Every call has to give an empty one, because cases
  // that run in rounds register the same texts again.
  std::function<std::shared_ptr<Store>()> make;
};

// Test names and failure reports show the implementation by name.
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

std::shared_ptr<Store> NewDatabaseStore() {
  // The schema outlives the store: the store is an alias into this holder.
  struct Holder {
    // Declared before store, whose initializer calls db.OpenStore(). Members are destroyed in
    // reverse, so the store goes before its schema.
    pgtest::RuleDatabase db;
    std::shared_ptr<accruals::postgres::Store> store = db.OpenStore();
  };
  auto holder = std::make_shared<Holder>();
  // Taken before holder is moved from. If the store could not be opened this is null, and so the
  // pointer returned compares equal to nullptr although it still owns the holder.
  Store* store = holder->store.get();
  return std::shared_ptr<Store>(std::move(holder), store);
}

// Runs each case once per StoreKind. A case takes its store from Make(), registers rules built by
// Rule() and checks them through Lookup(), so nothing here depends on which implementation is
// underneath.
class StoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam().needsDatabase) PGTEST_REQUIRE_DATABASE();
  }

  std::shared_ptr<Store> Make() {
    auto store = GetParam().make();
    EXPECT_NE(store, nullptr);
    return store;
  }

  // Makes a new object on every call, so comparing two RulePtrs tests identity, not equal
  // contents: a look-up has to return the very object registered. Nothing is validated here, which
  // lets cases build rules the store must refuse.
  static RulePtr Rule(std::string match, float reward = 10, std::string type = "%") {
    return std::make_shared<const Mechanic>(Mechanic{std::move(match), reward, std::move(type)});
  }

  // Null means that no rule matched. An error fails the test as well, so a failed look-up cannot
  // pass for a miss.
  static RulePtr Lookup(Store& store, std::string_view description) {
    auto [rule, err] = store.MatchMechanic(context::Context(), description);
    EXPECT_TRUE(err.ok()) << err.message();
    return rule;
  }

  // Never cancelled in these cases, so no registration can end early on its account.
  context::Context ctx;
};

TEST_P(StoreContract, EmptyStoreFindsNothing) {
  auto store = Make();
  // The descriptions include an empty one and one of 65,536 bytes; both must be plain misses, not
  // errors.
  for (const std::string& d : {std::string(), std::string("kettle"), std::string(1 << 16, 'a')}) {
    EXPECT_EQ(Lookup(*store, d), nullptr);
  }
}

TEST_P(StoreContract, FindsTheRegisteredRuleByExactBytes) {
  auto store = Make();
  RulePtr kettle = Rule("kettle");
  ASSERT_TRUE(store->RegisterMechanic(ctx, kettle).ok());

  EXPECT_EQ(Lookup(*store, "electric kettle 2l"), kettle);
  EXPECT_EQ(Lookup(*store, "kettle"), kettle);
  // Misses because 'K' and 'k' are different bytes. The next two miss because the text must occur
  // whole and unbroken.
  EXPECT_EQ(Lookup(*store, "Electric Kettle"), nullptr);
  EXPECT_EQ(Lookup(*store, "kettl"), nullptr);
  EXPECT_EQ(Lookup(*store, "ket tle"), nullptr);
  EXPECT_EQ(Lookup(*store, ""), nullptr);
}

// Match texts are bytes: U+0000 and bytes that are not UTF-8 are stored and
// compared like any other.
TEST_P(StoreContract, MatchTextsAreBytes) {
  auto store = Make();
  // The explicit length, 3 + 1 + 4 = 8, keeps what follows U+0000; built from the bare literal,
  // the string would end at "nul".
  RulePtr nul = Rule(std::string("nul\0byte", 8), 3, "pt");
  RulePtr high = Rule("\xff\xfe", 4, "pt");
  RulePtr broken = Rule("\xc3(", 5, "pt");
  for (const RulePtr& r : {nul, high, broken}) {
    ASSERT_TRUE(store->RegisterMechanic(ctx, r).ok()) << r->Match;
  }
  EXPECT_EQ(Lookup(*store, std::string("a nul\0byte here", 15)), nul);
  // Would match if the store had cut the rule's text at its U+0000.
  EXPECT_EQ(Lookup(*store, "a nul"), nullptr);
  EXPECT_EQ(Lookup(*store, "x\xff\xfey"), high);
  EXPECT_EQ(Lookup(*store, "\xff"), nullptr);
  EXPECT_EQ(Lookup(*store, "(\xc3(x"), broken);
  EXPECT_TRUE(
      store->RegisterMechanic(ctx, Rule(std::string("nul\0byte", 8), 1, "pt")).Is(ErrDuplicate));
  // A text equal up to its U+0000 is another text.
  EXPECT_TRUE(store->RegisterMechanic(ctx, Rule(std::string("nul\0bytf", 8), 1, "pt")).ok());
}

TEST_P(StoreContract, DuplicateMatchIsRefusedAndTheFirstRuleStays) {
  auto store = Make();
  RulePtr first = Rule("kettle", 10, "%");
  ASSERT_TRUE(store->RegisterMechanic(ctx, first).ok());
  // Puts forty rules between the two kettles, so a check against just the latest registration
  // would not be enough.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store->RegisterMechanic(ctx, Rule("item" + std::to_string(i) + "#")).ok());
  }

  // Reward and type both differ from the first rule's: the match text alone decides what is a
  // duplicate.
  errs::Error err = store->RegisterMechanic(ctx, Rule("kettle", 5, "pt"));
  EXPECT_TRUE(err.Is(ErrDuplicate));
  EXPECT_EQ(err.message(), "match already registered: duplicate");
  EXPECT_EQ(Lookup(*store, "electric kettle 2l"), first);
}

TEST_P(StoreContract, OverlappingMatchesReturnOneOfThem) {
  auto store = Make();
  RulePtr tea = Rule("tea");
  RulePtr teapot = Rule("teapot", 3, "pt");
  ASSERT_TRUE(store->RegisterMechanic(ctx, tea).ok());
  ASSERT_TRUE(store->RegisterMechanic(ctx, teapot).ok());

  // "teapot" contains both texts, and the contract does not say which rule wins, so either is
  // accepted on every pass.
  for (int i = 0; i < 100; ++i) {
    RulePtr got = Lookup(*store, "teapot");
    EXPECT_TRUE(got == tea || got == teapot);
  }
  EXPECT_EQ(Lookup(*store, "green tea"), tea);
  EXPECT_EQ(Lookup(*store, "tepot"), nullptr);
}

TEST_P(StoreContract, RefusesAbsentAndInvalidRulesLeavingTheStoreUnchanged) {
  auto store = Make();
  errs::Error err = store->RegisterMechanic(ctx, nullptr);
  EXPECT_EQ(err.message(), "nil mechanic given");
  EXPECT_FALSE(err.Is(ErrDuplicate));

  struct Case {
    RulePtr rule;
    std::string want;
  };
  // Each rule breaks a single condition, so its message shows which check refused it. Types are
  // case-sensitive ("PT" is not "pt"), and the 100 limit is shown here for "%".
  const Case cases[] = {
      {Rule("kettle", 0), "invalid mechanic given: bad mechanic reward"},
      {Rule("kettle", -1, "pt"), "invalid mechanic given: bad mechanic reward"},
      {Rule("kettle", 10, "PT"), "invalid mechanic given: bad mechanic reward type"},
      {Rule("kettle", 100.5f, "%"), "invalid mechanic given: reward cannot exceed 100%"},
      {Rule("", 10), "invalid mechanic given: bad mechanic match"},
  };
  for (const Case& c : cases) {
    err = store->RegisterMechanic(ctx, c.rule);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(err.Is(ErrDuplicate));
  }

  EXPECT_EQ(Lookup(*store, "electric kettle"), nullptr);
  EXPECT_EQ(Lookup(*store, "anything"), nullptr);
  // The refused kettle left nothing behind to collide with.
  RulePtr kettle = Rule("kettle");
  EXPECT_TRUE(store->RegisterMechanic(ctx, kettle).ok());
  EXPECT_EQ(Lookup(*store, "electric kettle"), kettle);
}

TEST_P(StoreContract, LongMatchTextsAreFoundAndDuplicatesRefused) {
  auto store = Make();
  // 1,048,576 bytes; with "ettle" the long rule's text is 1,048,581 bytes, and the rules compared
  // below share all but the end of it.
  const std::string big(1 << 20, 'k');
  RulePtr longRule = Rule(big + "ettle", 5, "pt");
  RulePtr shortRule = Rule("tea", 1, "pt");
  ASSERT_TRUE(store->RegisterMechanic(ctx, longRule).ok());
  ASSERT_TRUE(store->RegisterMechanic(ctx, shortRule).ok());
  EXPECT_TRUE(store->RegisterMechanic(ctx, Rule(big + "ettle", 1, "pt")).Is(ErrDuplicate));
  // Differs from the long rule in its last byte only.
  EXPECT_TRUE(store->RegisterMechanic(ctx, Rule(big + "ettlf", 1, "pt")).ok());

  EXPECT_EQ(Lookup(*store, "a " + big + "ettle 2l"), longRule);
  // One byte short of the long rule, so a match on a prefix would show up here.
  EXPECT_EQ(Lookup(*store, big + "ettl"), nullptr);
  EXPECT_EQ(Lookup(*store, "green tea"), shortRule);
}

TEST_P(StoreContract, ExactlyOneOfRacingRegistrationsWins) {
  // Three rounds on the database and twelve in memory, each on a new store, since a race can be
  // run just once per store.
  for (int round = 0; round < 3 * GetParam().rounds; ++round) {
    auto store = Make();
    constexpr int kWriters = 8;
    std::vector<RulePtr> rules;
    // Rewards run from 1 to 8, and each writer has its own object, so the look-up at the end can
    // tell whose rule was kept.
    for (int i = 0; i < kWriters; ++i) rules.push_back(Rule("kettle", 1.0f + i, "pt"));
    // Sized before the threads start: each writes its own element, so no lock is needed, and the
    // joins make the results visible here.
    std::vector<errs::Error> results(kWriters);
    // Holds the writers back until all eight threads exist; otherwise the first could finish
    // before the last was started.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        results[i] = store->RegisterMechanic(ctx, rules[i]);
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();

    int winners = 0;
    RulePtr winner;
    for (int i = 0; i < kWriters; ++i) {
      if (results[i].ok()) {
        ++winners;
        winner = rules[i];
      } else {
        EXPECT_TRUE(results[i].Is(ErrDuplicate)) << results[i].message();
      }
    }
    // Fatal, because with no winner the null winner would agree with an empty look-up and the next
    // check would pass.
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(Lookup(*store, "electric kettle"), winner);
  }
}

// Random rules over a tiny alphabet overlap and contain one another; a look-up
// must agree with a plain scan of every registered rule.
TEST_P(StoreContract, AgreesWithAPlainScanOfAllRules) {
  // A fixed seed makes every run draw the same sequence, so the round and op in a failure message
  // can be reproduced. Adding or reordering draws changes all the cases after them.
  std::mt19937 rng(20261215);
  const std::string alphabet = std::string("ab\0\xff", 4);
  auto randomText = [&](std::size_t length) {
    std::string s;
    for (std::size_t i = 0; i < length; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  int hits = 0, misses = 0;
  for (int round = 0; round < 4 * GetParam().rounds; ++round) {
    auto store = Make();
    std::vector<RulePtr> registered;
    std::set<std::string> texts;
    for (int op = 0; op < 150; ++op) {
      // About a third of the 150 steps register a rule of 4 to 9 bytes; the others look up a
      // description.
      if (rng() % 3 == 0) {
        RulePtr rule = Rule(randomText(4 + rng() % 6), 1, "pt");
        errs::Error err = store->RegisterMechanic(ctx, rule);
        // The set is the model for duplicates: when the text is already in it, the store must
        // refuse the rule, and registered stays as it was.
        if (!texts.insert(rule->Match).second) {
          EXPECT_TRUE(err.Is(ErrDuplicate));
          continue;
        }
        ASSERT_TRUE(err.ok()) << err.message();
        registered.push_back(rule);
        continue;
      }
      std::string description = randomText(rng() % 24);
      // Random text alone would seldom contain a rule, so about a quarter of the descriptions get
      // a registered text appended, which guarantees a match.
      if (rng() % 4 == 0 && !registered.empty()) {
        description += registered[rng() % registered.size()]->Match;
      }
      bool expected = false;
      for (const RulePtr& r : registered)
        expected |= description.find(r->Match) != std::string::npos;
      // Several rules may match, so the scan settles only whether one is found. The rule returned
      // must then occur in the description and be one of the registered objects.
      RulePtr got = Lookup(*store, description);
      ASSERT_EQ(got != nullptr, expected) << "round " << round << " op " << op;
      if (got) {
        EXPECT_NE(description.find(got->Match), std::string::npos);
        EXPECT_NE(std::find(registered.begin(), registered.end(), got), registered.end());
        ++hits;
      } else {
        ++misses;
      }
    }
  }
  // Keeps the comparison from passing emptily, as it could if nearly every look-up hit or nearly
  // every one missed.
  EXPECT_GT(hits, 50);
  EXPECT_GT(misses, 50);
}

// Gives names such as Kinds/StoreContract.EmptyStoreFindsNothing/Postgres. A new implementation
// joins the contract by adding a StoreKind here.
INSTANTIATE_TEST_SUITE_P(Kinds, StoreContract,
                         ::testing::Values(StoreKind{"InMemory", false, 4,
                                                     [] {
                                                       return std::shared_ptr<Store>(
                                                           accruals::inmemory::NewStore());
                                                     }},
                                           StoreKind{"Postgres", true, 1, NewDatabaseStore}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace accrual::accruals
