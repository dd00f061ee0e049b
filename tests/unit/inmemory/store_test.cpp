#include "internal/store/accruals/inmemory/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/accruals/errors.h"

namespace accrual::accruals::inmemory {
namespace {

namespace asio = boost::asio;
using accruals::Mechanic;
using RulePtr = std::shared_ptr<const Mechanic>;

RulePtr Rule(std::string match, float reward = 10, std::string type = "%") {
  return std::make_shared<const Mechanic>(Mechanic{std::move(match), reward, std::move(type)});
}

RulePtr Lookup(Store& store, std::string_view description) {
  auto [rule, err] = store.MatchMechanic(context::Context(), description);
  EXPECT_TRUE(err.ok()) << err.message();
  return rule;
}

// The cases every store shares run in tests/unit/postgres/store_contract_test.cpp,
// on this store too; these are the in-memory store's own.

TEST(Store, FindsTheRegisteredObjectByExactBytes) {
  auto store = NewStore();
  context::Context ctx;
  ctx.Cancel();  // the store does not consult the context
  RulePtr kettle = Rule("kettle");
  ASSERT_TRUE(store->RegisterMechanic(ctx, kettle).ok());

  EXPECT_EQ(store->MatchMechanic(ctx, "electric kettle 2l").value, kettle);
  EXPECT_EQ(Lookup(*store, "kettle"), kettle);
  EXPECT_EQ(Lookup(*store, "Electric Kettle"), nullptr);
  EXPECT_EQ(Lookup(*store, "kettl"), nullptr);
  EXPECT_EQ(Lookup(*store, "ket tle"), nullptr);
  EXPECT_EQ(Lookup(*store, ""), nullptr);
}

TEST(Store, LongMatchTextsAreFoundAndDuplicatesRefused) {
  context::Context ctx;
  auto store = NewStore();
  const std::string big(1 << 20, 'k');
  RulePtr longRule = Rule(big + "ettle", 5, "pt");
  RulePtr shortRule = Rule("tea", 1, "pt");
  ASSERT_TRUE(store->RegisterMechanic(ctx, longRule).ok());
  ASSERT_TRUE(store->RegisterMechanic(ctx, shortRule).ok());
  EXPECT_TRUE(
      store->RegisterMechanic(ctx, Rule(big + "ettle", 1, "pt")).Is(accruals::ErrDuplicate));

  EXPECT_EQ(Lookup(*store, "a " + big + "ettle 2l"), longRule);
  EXPECT_EQ(Lookup(*store, big + "ettl"), nullptr);  // one byte short
  EXPECT_EQ(Lookup(*store, "kettle"), nullptr);      // shorter than the rule
  EXPECT_EQ(Lookup(*store, "green tea"), shortRule);

  // Long texts that start alike are told apart by the rest.
  const std::string common(300, 'c');
  RulePtr x = Rule(common + "x", 1, "pt"), yz = Rule(common + "yz", 1, "pt");
  ASSERT_TRUE(store->RegisterMechanic(ctx, yz).ok());
  ASSERT_TRUE(store->RegisterMechanic(ctx, x).ok());
  EXPECT_EQ(Lookup(*store, "cc" + common + "yz"), yz);
  EXPECT_EQ(Lookup(*store, common + "x" + common + "y"), x);
  EXPECT_EQ(Lookup(*store, common + "y" + common), nullptr);
}

// Random rules over a tiny alphabet overlap and contain one another all the
// time; whatever shape the index is in, a look-up must agree with a plain
// scan of every registered rule.
TEST(StoreProperty, AgreesWithAPlainScanOfAllRules) {
  std::mt19937 rng(20261215);
  const std::string alphabets[] = {"ab", "ab\xff", std::string("ab\0\x80", 4)};
  context::Context ctx;
  int hits = 0, misses = 0;

  for (int round = 0; round < 60; ++round) {
    const std::string& alphabet = alphabets[round % 3];
    auto random_text = [&](std::size_t length) {
      std::string s;
      for (std::size_t i = 0; i < length; ++i) s += alphabet[rng() % alphabet.size()];
      return s;
    };
    auto store = NewStore();
    std::vector<RulePtr> registered;
    std::set<const Mechanic*> objects;
    std::set<std::string> texts;
    const int operations = 100 + static_cast<int>(rng() % 400);

    for (int op = 0; op < operations; ++op) {
      if (rng() % 3 == 0) {
        // Mostly long-ish texts, so that look-ups still miss now and then;
        // a few single bytes and a few long ones.
        std::size_t length = 4 + rng() % 8;
        if (rng() % 40 == 0) length = 1;
        if (rng() % 20 == 0) length = 20 + rng() % 60;
        // Texts around the length past which rules stay out of the index.
        if (rng() % 25 == 0) length = 240 + rng() % 40;
        RulePtr rule = Rule(random_text(length), 1, "pt");
        errs::Error err = store->RegisterMechanic(ctx, rule);
        if (texts.count(rule->Match)) {
          EXPECT_TRUE(err.Is(accruals::ErrDuplicate));
        } else {
          ASSERT_TRUE(err.ok()) << err.message();
          registered.push_back(rule);
          objects.insert(rule.get());
          texts.insert(rule->Match);
        }
      } else {
        std::size_t length = rng() % 24;
        if (rng() % 10 == 0) length = rng() % 400;
        std::string description = random_text(length);
        if (rng() % 8 == 0 && !registered.empty()) {
          // Long texts almost never occur by chance: plant one.
          description = random_text(rng() % 5) + registered[rng() % registered.size()]->Match +
                        random_text(rng() % 5);
        }
        bool expected = false;
        for (const RulePtr& r : registered) {
          if (description.find(r->Match) != std::string::npos) {
            expected = true;
            break;
          }
        }
        RulePtr got = Lookup(*store, description);
        ASSERT_EQ(got != nullptr, expected)
            << "round " << round << " op " << op << " rules " << registered.size();
        if (got) {
          EXPECT_TRUE(objects.count(got.get()));
          EXPECT_NE(description.find(got->Match), std::string::npos);
          ++hits;
        } else {
          ++misses;
        }
      }
    }
  }
  // Both outcomes must have been exercised for the comparison to mean much.
  EXPECT_GT(hits, 1000);
  EXPECT_GT(misses, 1000);
}

// Rule sets made to hurt a matcher: many texts behind one long prefix,
// periodic texts, a one-letter alphabet, and lengths on both sides of the
// point past which texts go to the long-text index. Look-ups run against the
// index in whatever state the builder has it, and after it has settled, and
// must agree with a plain scan every time.
TEST(StoreProperty, AdversarialRuleSetsAgreeWithAPlainScan) {
  std::mt19937 rng(4099);
  context::Context ctx;
  int hits = 0, misses = 0;
  for (int round = 0; round < 24; ++round) {
    const std::string alphabet = round % 4 == 0 ? "a" : round % 4 == 1 ? "ab" : "a#b";
    auto random_text = [&](std::size_t length) {
      std::string s;
      for (std::size_t i = 0; i < length; ++i) s += alphabet[rng() % alphabet.size()];
      return s;
    };
    auto periodic = [&](std::size_t length) {
      std::string unit = random_text(1 + rng() % 3), s;
      while (s.size() < length) s += unit;
      s.resize(length);
      return s;
    };
    // One long shared prefix per round, just under, at or past the threshold.
    const std::string prefix = periodic(250 + rng() % 12);
    std::vector<RulePtr> registered;
    auto rule_text = [&]() -> std::string {
      switch (rng() % 6) {
        case 5:  // a text inside another, found only through a failure link
          if (!registered.empty()) {
            return random_text(1 + rng() % 2) + registered[rng() % registered.size()]->Match +
                   random_text(rng() % 3);
          }
          [[fallthrough]];
        case 0:
          return prefix + "#" + std::to_string(rng() % 200);
        case 1:
          return prefix + random_text(rng() % 4);
        case 2:
          return periodic(255 + rng() % 4);  // 255 to 258 bytes
        case 3:
          return periodic(1 + rng() % 300);
        default:
          return random_text(2 + rng() % 6);
      }
    };
    auto description = [&]() -> std::string {
      switch (rng() % 4) {
        case 0:
          return periodic(rng() % 1500);
        case 1:
          return periodic(rng() % 600) + "#" + std::to_string(rng() % 200) + random_text(2);
        case 2:
          if (!registered.empty()) {
            // A registered text, or all of it but its last byte.
            std::string planted = registered[rng() % registered.size()]->Match;
            if (rng() % 2) planted.pop_back();
            return random_text(rng() % 3) + planted + random_text(rng() % 3);
          }
          [[fallthrough]];
        default:
          return random_text(rng() % 40);
      }
    };

    auto store = NewStore();
    std::set<std::string> texts;
    auto check = [&](const std::string& d) {
      bool expected = false;
      for (const RulePtr& r : registered) expected |= d.find(r->Match) != std::string::npos;
      RulePtr got = Lookup(*store, d);
      ASSERT_EQ(got != nullptr, expected) << "round " << round << " length " << d.size();
      if (!got) {
        ++misses;
        return;
      }
      ++hits;
      EXPECT_NE(d.find(got->Match), std::string::npos);
      EXPECT_TRUE(std::find(registered.begin(), registered.end(), got) != registered.end());
    };
    for (int op = 0; op < 300; ++op) {
      if (rng() % 2 == 0) {
        RulePtr rule = Rule(rule_text(), 1, "pt");
        errs::Error err = store->RegisterMechanic(ctx, rule);
        if (!texts.insert(rule->Match).second) {
          EXPECT_TRUE(err.Is(accruals::ErrDuplicate));
          continue;
        }
        ASSERT_TRUE(err.ok()) << err.message();
        registered.push_back(rule);
      } else {
        ASSERT_NO_FATAL_FAILURE(check(description()));
      }
      if (op % 50 == 49) {
        store->WaitForRebuilds();
        for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(check(description()));
      }
    }
  }
  EXPECT_GT(hits, 300);
  EXPECT_GT(misses, 300);
}

// The case that once froze the service: a thousand texts behind one 256-byte
// prefix and a description that repeats the prefix at every position. Only
// the answers are checked here; bench/store_bench shows the cost.
TEST(Store, ManyLongTextsBehindOnePrefixAgainstARunOfThatPrefix) {
  auto store = NewStore();
  context::Context ctx;
  const std::string prefix(256, 'a');
  std::vector<RulePtr> rules;
  for (int i = 1; i <= 1000; ++i) {
    rules.push_back(Rule(prefix + "#" + std::to_string(i) + "!", 1, "pt"));
    ASSERT_TRUE(store->RegisterMechanic(ctx, rules.back()).ok());
  }
  std::string run(1 << 20, 'a');
  EXPECT_EQ(Lookup(*store, run), nullptr);  // rules still pending or half built
  store->WaitForRebuilds();
  EXPECT_EQ(Lookup(*store, run), nullptr);
  EXPECT_EQ(Lookup(*store, run + "#1000!"), rules[999]);
  EXPECT_EQ(Lookup(*store, run + "#100!"), rules[99]);
  EXPECT_EQ(Lookup(*store, run + "#1001!"), nullptr);
  EXPECT_EQ(Lookup(*store, prefix.substr(1) + "#7!"), nullptr);  // one byte short
}

TEST(StoreConcurrency, ExactlyOneOfRacingRegistrationsWins) {
  context::Context ctx;
  for (int round = 0; round < 30; ++round) {
    auto store = NewStore();
    constexpr int kWriters = 8;
    std::vector<RulePtr> rules;
    for (int i = 0; i < kWriters; ++i) rules.push_back(Rule("kettle", 1.0f + i, "pt"));
    std::vector<errs::Error> results(kWriters);
    // Whether a writer refused as a duplicate then found a rule: the rule
    // that won is in the index by the time another registration is refused.
    std::vector<char> foundAfterRefusal(kWriters, 1);
    std::atomic<bool> go{false};
    std::atomic<int> writers_done{0};
    std::vector<RulePtr> seen[2];

    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        results[i] = store->RegisterMechanic(ctx, rules[i]);
        if (!results[i].ok())
          foundAfterRefusal[i] = store->MatchMechanic(ctx, "electric kettle").value != nullptr;
        writers_done.fetch_add(1);
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&, r] {
        while (!go.load()) std::this_thread::yield();
        while (writers_done.load() < kWriters) {
          if (RulePtr got = store->MatchMechanic(ctx, "electric kettle").value) {
            seen[r].push_back(got);
          }
        }
        seen[r].push_back(store->MatchMechanic(ctx, "electric kettle").value);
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
        EXPECT_TRUE(results[i].Is(accruals::ErrDuplicate));
        EXPECT_EQ(results[i].message(), "match already registered: duplicate");
        EXPECT_TRUE(foundAfterRefusal[i]) << "refused before the winning rule could be found";
      }
    }
    ASSERT_EQ(winners, 1);
    for (const auto& list : seen) {
      for (const RulePtr& got : list) EXPECT_EQ(got, winner);
    }
  }
}

// Registrations faster than the builder can merge them wait for it, both
// coroutines (parked on their executors) and blocking callers, and each one
// lands exactly once, without a wake-up lost on the way.
TEST(StoreConcurrency, RegistrationsOutpacingTheBuilderWaitForItAndAllLand) {
  auto store = NewStore();
  context::Context ctx;
  // Long texts make the builder's work heavy next to a registration's.
  auto text = [](int source, int i) {
    std::string t(200, 'r');
    t.append("<").append(std::to_string(source)).append(":").append(std::to_string(i)).append(">");
    return t;
  };
  constexpr int kCoroutines = 64, kPerCoroutine = 60, kThreads = 2, kPerThread = 1500;
  std::atomic<int> failures{0};
  asio::io_context io[2];
  for (int c = 0; c < kCoroutines; ++c) {
    asio::co_spawn(
        io[c % 2],
        [&, c]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerCoroutine; ++i) {
            errs::Error err = co_await store->RegisterMechanicAsync(ctx, Rule(text(c, i)));
            if (!err.ok()) ++failures;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& context : io) threads.emplace_back([&context] { context.run(); });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!store->RegisterMechanic(ctx, Rule(text(kCoroutines + t, i))).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(store->RegistrationsHeldUp(), 0u) << "the builder never fell behind: nothing shown";
  EXPECT_LE(store->MostPendingScanned(), LevelPolicy::kMaxPending);
  for (int c = 0; c < kCoroutines + kThreads; ++c) {
    const int count = c < kCoroutines ? kPerCoroutine : kPerThread;
    for (int i = 0; i < count; i += 7) {
      std::string description = "in ";
      description.append(text(c, i)).append(" out");
      ASSERT_NE(Lookup(*store, description), nullptr) << text(c, i);
      EXPECT_TRUE(store->RegisterMechanic(ctx, Rule(text(c, i))).Is(accruals::ErrDuplicate));
    }
  }
}

// Registrations from several threads rebuild the index while others look up:
// a rule must be findable as soon as its registration returns, and stay so.
TEST(StoreConcurrency, RulesStayFindableWhileTheIndexIsRebuilt) {
  auto store = NewStore();
  context::Context ctx;
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 3000;
  // "<w:i>" never occurs inside another rule's text.
  auto text = [](int w, int i) {
    std::string s = "<";
    s += std::to_string(w);
    s += ':';
    s += std::to_string(i);
    s += '>';
    return s;
  };
  std::vector<std::vector<RulePtr>> rules(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) rules[w].push_back(Rule(text(w, i), 1, "pt"));
  }
  std::atomic<int> progress[kWriters] = {};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (!store->RegisterMechanic(ctx, rules[w][i]).ok()) failures.fetch_add(1);
        progress[w].store(i + 1);
        std::string description = "x";
        description += text(w, i);
        description += 'y';
        if (store->MatchMechanic(ctx, description).value != rules[w][i]) {
          failures.fetch_add(1);
        }
      }
    });
  }
  std::thread reader([&] {
    std::mt19937 rng(7);
    while (!done.load()) {
      int w = static_cast<int>(rng() % kWriters);
      int known = progress[w].load();
      if (known == 0) continue;
      int i = static_cast<int>(rng() % known);
      if (store->MatchMechanic(ctx, text(w, i)).value != rules[w][i]) failures.fetch_add(1);
    }
  });
  for (auto& t : writers) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);

  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      ASSERT_EQ(Lookup(*store, "a " + text(w, i) + " b"), rules[w][i]) << text(w, i);
    }
  }
}

}  // namespace
}  // namespace accrual::accruals::inmemory
