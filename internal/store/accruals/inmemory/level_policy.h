#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace accrual::accruals::inmemory {

// LevelPolicy decides when the levels of one rule index are rebuilt. An index
// keeps its rules in levels, each an automaton built once, largest and oldest
// first, plus a short list of pending rules that look-ups scan one by one.
// Pending rules join a level in batches, and a new batch absorbs the trailing
// levels while it is at least half their size, so a rule is rebuilt about
// log2(rules) times in all and there are about as many levels. Look-ups that
// pass over more than one level, or over pending rules, report the bytes they
// scanned beyond a single pass; once those add up to the cost of building
// everything again, the levels are merged into one. Safe for concurrent use:
// look-ups report from any thread while the builder plans.
class LevelPolicy {
 public:
  // Pending rules wait until there are this many before they form a level.
  static constexpr std::size_t kBatch = 8;

  // Most pending rules an index holds: every look-up scans them one by one,
  // so a builder that falls behind a stream of registrations must hold the
  // registrations up, not the look-ups. Well above what the builder leaves
  // pending while it keeps up.
  static constexpr std::size_t kMaxPending = 64;

  // Building costs a few tens of times more per byte of match text than a
  // look-up spends per byte of description.
  static constexpr std::uint64_t kBuildToScanCost = 32;

  // No merge makes a level heavier than this: automata number their nodes in
  // 32 bits.
  static constexpr std::uint64_t kMaxLevelWeight = std::uint64_t{1} << 31;

  // A rebuild: levels [firstLevel, end) and the first pendingCount pending
  // rules become one new level at the end.
  struct Rebuild {
    std::size_t firstLevel = 0;
    std::size_t pendingCount = 0;
  };

  // The rebuild due for an index whose levels weigh levelWeights (oldest
  // first) and whose pending rules weigh pendingWeights, or none. A weight is
  // a match text's length plus one, summed over a level's rules.
  std::optional<Rebuild> Next(std::span<const std::uint64_t> levelWeights,
                              std::span<const std::uint64_t> pendingWeights) const;

  // Whether pendingCount pending rules are enough for a level of their own.
  static bool BatchReady(std::size_t pendingCount) { return pendingCount >= kBatch; }

  // Records that a look-up scanned bytes beyond one pass over one level, in an
  // index that weighs indexWeight in all. True when the reports since the
  // last merge of everything have paid for another one, and until it is done.
  bool ChargeExtraScan(std::uint64_t bytes, std::uint64_t indexWeight);

  // Starts counting afresh after a rebuild from the first level.
  void MergedAll() { extraScanBytes_.store(0, std::memory_order_relaxed); }

 private:
  bool mergeAllPaid(std::uint64_t indexWeight) const {
    return extraScanBytes_.load(std::memory_order_relaxed) >= indexWeight * kBuildToScanCost;
  }

  // Bytes look-ups scanned beyond a single level since the last merge of everything.
  std::atomic<std::uint64_t> extraScanBytes_{0};
};

}  // namespace accrual::accruals::inmemory
