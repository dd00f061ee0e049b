// Look-up and registration costs of the in-memory rule store as the number of
// rules grows. Run by hand: build-dir/bench/store_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/store/accruals/inmemory/store.h"

namespace accrual {
namespace {

using accruals::Mechanic;

// Product-like words built from syllables; distinct and between 6 and 15 bytes.
std::vector<std::string> Words(std::size_t count) {
  static const char* const kSyllables[] = {
      "ket", "tle", "pot", "cup",  "mug",  "lamp", "desk", "sofa", "bed", "chair", "fan", "iron",
      "mix", "er",  "toa", "ster", "pan",  "wok",  "jar",  "lid",  "box", "bag",   "pen", "ink",
      "pad", "tab", "cam", "era",  "lens", "ray",  "dri",  "ll",   "saw", "nut",   "bol", "tor"};
  constexpr std::size_t kCount = sizeof(kSyllables) / sizeof(kSyllables[0]);
  std::mt19937 rng(42);
  std::vector<std::string> words;
  std::map<std::string, bool> seen;
  while (words.size() < count) {
    std::string w;
    int parts = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < parts; ++i) w += kSyllables[rng() % kCount];
    if (w.size() < 6 || seen[w]) continue;
    seen[w] = true;
    words.push_back(w);
  }
  return words;
}

// 60 bytes; its words use no syllable above, so it contains no generated rule.
constexpr std::string_view kMissText =
    "Stainless steel body, blue LED, 1.7 L, quiet boil, 2y warr.!";
static_assert(kMissText.size() == 60);
const std::string kMiss(kMissText);

std::shared_ptr<accruals::inmemory::Store> Filled(std::size_t count, std::string* hit) {
  auto store = accruals::inmemory::NewStore();
  context::Context ctx;
  std::vector<std::string> words = Words(count);
  for (const std::string& w : words) {
    auto err = store->RegisterMechanic(ctx, std::make_shared<const Mechanic>(Mechanic{w, 5, "%"}));
    if (!err.ok()) std::abort();
  }
  // A 60-byte description with one registered word in its middle.
  *hit = "Electric " + words[count / 2] + " with blue LED";
  while (hit->size() < 60) *hit += '.';
  hit->resize(60);
  for (const std::string& w : words) {
    if (kMiss.find(w) != std::string::npos) std::abort();
  }
  // Look-ups merge the index once they have paid for it; measure the settled state.
  for (int i = 0; i < 200000; ++i) benchmark::DoNotOptimize(store->MatchMechanic(ctx, kMiss));
  store->WaitForRebuilds();
  if (!store->MatchMechanic(ctx, *hit).value) std::abort();
  return store;
}

void BM_Lookup(benchmark::State& state, bool want_hit) {
  static std::map<std::size_t, std::pair<std::shared_ptr<accruals::inmemory::Store>, std::string>>
      stores;
  auto count = static_cast<std::size_t>(state.range(0));
  auto& entry = stores[count];
  if (!entry.first) entry.first = Filled(count, &entry.second);
  const std::string& description = want_hit ? entry.second : kMiss;
  context::Context ctx;
  for (auto _ : state) {
    auto result = entry.first->MatchMechanic(ctx, description);
    benchmark::DoNotOptimize(result);
    if ((result.value != nullptr) != want_hit) std::abort();
  }
}

void BM_LookupHit(benchmark::State& state) { BM_Lookup(state, true); }
void BM_LookupMiss(benchmark::State& state) { BM_Lookup(state, false); }
BENCHMARK(BM_LookupHit)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_LookupMiss)->Arg(10)->Arg(1000)->Arg(100000);

// Registering 100,000 rules one by one into an empty store, as the rule
// endpoint would; the builder thread rebuilds the index meanwhile.
void BM_Register100k(benchmark::State& state) {
  std::vector<std::shared_ptr<const Mechanic>> rules;
  for (const std::string& w : Words(100000)) {
    rules.push_back(std::make_shared<const Mechanic>(Mechanic{w, 5, "%"}));
  }
  context::Context ctx;
  std::vector<double> took_ms;  // every single registration
  took_ms.reserve(rules.size() * 3);
  for (auto _ : state) {
    auto store = accruals::inmemory::NewStore();
    for (const auto& r : rules) {
      auto start = std::chrono::steady_clock::now();
      if (!store->RegisterMechanic(ctx, r).ok()) std::abort();
      std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      took_ms.push_back(took.count());
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_rule"] = benchmark::Counter(
      static_cast<double>(rules.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // The slowest may be a preemption on a busy machine; a registration that
  // rebuilt the index or waited for a look-up shows in the 99.9th percentile.
  std::sort(took_ms.begin(), took_ms.end());
  state.counters["p999_ms"] = took_ms[took_ms.size() * 999 / 1000];
  state.counters["slowest_ms"] = took_ms.back();
}
BENCHMARK(BM_Register100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The CPU time of every thread, the builder's included, per rule registered
// one by one into an empty store until the index is settled: what a stream of
// new rules costs the machine in all, as the rule endpoint sees it under load.
void BM_RegisterAndBuild(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::shared_ptr<const Mechanic>> rules;
  rules.reserve(count);
  // Texts like the benchmark's wire scenario makes: one prefix, counters after.
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = "sku-12-";
    text += std::to_string(i % 256);
    text += '-';
    text += std::to_string(i / 256);
    rules.push_back(std::make_shared<const Mechanic>(Mechanic{std::move(text), 5, "pt"}));
  }
  context::Context ctx;
  for (auto _ : state) {
    auto store = accruals::inmemory::NewStore();
    for (const auto& r : rules) {
      if (!store->RegisterMechanic(ctx, r).ok()) std::abort();
    }
    store->WaitForRebuilds();
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["cpu_ns_per_rule"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_RegisterAndBuild)
    ->Arg(1000000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The hostile case for the index: 256 rules "a...ab" of every length the index
// takes (33 kB of match text) against a 1 MiB description of a's that keeps
// every one of them half-matched. The cost must stay linear in the description.
void BM_LookupAdversarial1MiB(benchmark::State& state) {
  static std::shared_ptr<accruals::inmemory::Store> store;
  context::Context ctx;
  std::string description(1 << 20, 'a');
  if (!store) {
    store = accruals::inmemory::NewStore();
    for (int n = 0; n < 256; ++n) {
      auto rule = std::make_shared<const Mechanic>(Mechanic{std::string(n, 'a') + "b", 1, "pt"});
      if (!store->RegisterMechanic(ctx, rule).ok()) std::abort();
    }
    for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize(store->MatchMechanic(ctx, description));
    store->WaitForRebuilds();
  }
  for (auto _ : state) {
    auto result = store->MatchMechanic(ctx, description);
    benchmark::DoNotOptimize(result);
    if (result.value) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_LookupAdversarial1MiB)->Unit(benchmark::kMillisecond);

// Match texts past 256 bytes sit in the compact automaton for long texts: one
// pass over the description, whatever their number. Here state.range(0) rules
// of 300 to 1,300 bytes against a 4 KiB description that none of them occurs in.
void BM_LookupLongRules4KiB(benchmark::State& state) {
  auto store = accruals::inmemory::NewStore();
  context::Context ctx;
  std::mt19937 rng(7);
  for (int i = 0; i < state.range(0); ++i) {
    std::string match(300 + rng() % 1000, 'x');
    for (char& c : match) c = static_cast<char>('a' + rng() % 26);
    if (!store->RegisterMechanic(ctx, std::make_shared<const Mechanic>(Mechanic{match, 1, "pt"}))
             .ok()) {
      std::abort();
    }
  }
  store->WaitForRebuilds();
  std::string description(4096, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(store->MatchMechanic(ctx, description));
}
BENCHMARK(BM_LookupLongRules4KiB)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The shared-prefix attack: state.range(0) rules "a" x 256 + "#<i>", all
// behind one 256-byte prefix, against a 4 MiB description of a's in which
// that prefix occurs at almost every position. A look-up must stay linear in
// the description however many rules share the prefix.
void BM_LookupSharedLongPrefix4MiB(benchmark::State& state) {
  auto store = accruals::inmemory::NewStore();
  context::Context ctx;
  for (int i = 0; i < state.range(0); ++i) {
    auto rule = std::make_shared<const Mechanic>(
        Mechanic{std::string(256, 'a') + "#" + std::to_string(i + 1), 1, "pt"});
    if (!store->RegisterMechanic(ctx, rule).ok()) std::abort();
  }
  store->WaitForRebuilds();
  const std::string description(4 << 20, 'a');
  for (auto _ : state) {
    auto result = store->MatchMechanic(ctx, description);
    benchmark::DoNotOptimize(result);
    if (result.value) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * description.size());
}
BENCHMARK(BM_LookupSharedLongPrefix4MiB)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

// Registrations while another thread keeps looking up 4 MiB descriptions in a
// store of 10,000 rules, as the calculator does with a large order: how long
// the slowest registration (the request thread behind it) waits.
void BM_RegisterDuringLookups(benchmark::State& state) {
  auto store = accruals::inmemory::NewStore();
  context::Context ctx;
  std::vector<std::string> words = Words(12000);
  for (std::size_t i = 0; i < 10000; ++i) {
    auto rule = std::make_shared<const Mechanic>(Mechanic{words[i], 1, "pt"});
    if (!store->RegisterMechanic(ctx, rule).ok()) std::abort();
  }
  std::string description;
  while (description.size() < (4u << 20)) description += kMiss;
  std::atomic<bool> stop{false};
  std::atomic<long> lookups{0};
  std::thread reader([&] {
    while (!stop.load()) {
      benchmark::DoNotOptimize(store->MatchMechanic(ctx, description));
      lookups.fetch_add(1);
    }
  });
  store->WaitForRebuilds();
  while (lookups.load() == 0) std::this_thread::yield();
  std::vector<double> took_ms;
  std::size_t next = 10000;
  for (auto _ : state) {
    if (next == words.size()) std::abort();
    auto rule = std::make_shared<const Mechanic>(Mechanic{words[next++], 1, "pt"});
    auto start = std::chrono::steady_clock::now();
    if (!store->RegisterMechanic(ctx, rule).ok()) std::abort();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    took_ms.push_back(took.count());
  }
  stop.store(true);
  reader.join();
  // The slowest can be a preemption on a busy machine; the 99th percentile is
  // what waiting behind a look-up shows as.
  std::sort(took_ms.begin(), took_ms.end());
  state.counters["p99_ms"] = took_ms[took_ms.size() * 99 / 100];
  state.counters["slowest_ms"] = took_ms.back();
}
BENCHMARK(BM_RegisterDuringLookups)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace accrual

BENCHMARK_MAIN();
