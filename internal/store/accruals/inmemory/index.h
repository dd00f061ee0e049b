#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/store/accruals/inmemory/long_matcher.h"
#include "internal/store/accruals/inmemory/matcher.h"
#include "internal/store/accruals/models.h"

namespace accrual::accruals::inmemory {

// Match texts longer than this go to the long-text index, whose automaton
// takes a fraction of the memory per byte; shorter ones to the fast one.
inline constexpr std::size_t kLongText = 256;

// PendingRules is the list of rules registered since the last rebuild, as one
// snapshot sees it. Snapshots share one append-only block of slots, each seeing
// the block from its own start to the block's current end, so a registration
// usually appends in place, without a new snapshot, however far the builder is
// behind, and a rebuild drops the rules it took by moving the start. Appending
// writes only past the block's published end, so it never touches a slot that
// a look-up may be reading, and publishes the new end only once the slot is
// written.
class PendingRules {
 public:
  using Rule = std::shared_ptr<const accruals::Mechanic>;

  // begin() and end() are read once each: a later end() may be further on.
  std::size_t size() const { return static_cast<std::size_t>(end() - begin()); }
  bool empty() const { return size() == 0; }
  const Rule* begin() const { return block_ ? block_->slots.get() + begin_ : nullptr; }
  const Rule* end() const {
    return block_ ? block_->slots.get() + block_->end.load(std::memory_order_acquire) : nullptr;
  }

  // Appends rule to the shared block when it has room, so that every list
  // sharing the block sees it; false, leaving rule alone, when it has none.
  // Only for the latest list, under the lock that serialises appends.
  bool TryAppend(Rule& rule) const;

  // This list and rule after it, in a new block with room for more. Only for
  // the latest list, under the lock that serialises appends.
  PendingRules Grown(Rule rule) const;

  // This list without its first count rules.
  PendingRules WithoutFirst(std::size_t count) const;

 private:
  struct Block {
    std::unique_ptr<Rule[]> slots;
    std::size_t capacity = 0;
    std::atomic<std::size_t> end{0};  // slots before it are written and never change
  };
  std::shared_ptr<Block> block_;
  std::size_t begin_ = 0;
};

// Tier is one index of rules: the levels built so far (largest and oldest
// first) and the rules registered since, which look-ups scan one by one.
// Automaton is Matcher or LongMatcher.
template <class Automaton>
struct Tier {
  std::vector<std::shared_ptr<const Automaton>> levels;
  PendingRules pending;

  // Weight of every rule, as Matcher::weight counts it.
  std::uint64_t weight() const;
  std::vector<std::uint64_t> levelWeights() const;
  std::vector<std::uint64_t> pendingWeights() const;

  // A rule whose Match occurs in text, or null. Adds to extraScanned the bytes
  // scanned beyond a single pass over one level.
  std::shared_ptr<const accruals::Mechanic> Find(std::string_view text,
                                                 std::uint64_t& extraScanned) const;

  // This tier with levels [firstLevel, end) and the first pendingCount pending
  // rules replaced by level, placed last.
  Tier Replaced(std::size_t firstLevel, std::size_t pendingCount,
                std::shared_ptr<const Automaton> level) const;
};

// Snapshot is the whole rule index as look-ups see it: its levels never change
// once published and its pending lists only grow at their end, so look-ups
// search it without a lock while registrations append and rebuilds publish
// newer ones.
struct Snapshot {
  Tier<Matcher> shortTexts;
  Tier<LongMatcher> longTexts;  // Match longer than kLongText
};

}  // namespace accrual::accruals::inmemory
