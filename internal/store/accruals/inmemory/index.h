#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/store/accruals/inmemory/long_matcher.h"
#include "internal/store/accruals/inmemory/matcher.h"
#include "internal/store/accruals/models.h"

namespace inmemory {

// Match texts longer than this go to the long-text index, whose automaton
// takes a fraction of the memory per byte; shorter ones to the fast one.
inline constexpr std::size_t kLongText = 256;

// PendingRules is the list of rules registered since the last rebuild, as one
// snapshot sees it. Snapshots share one append-only block of slots, each seeing
// its own range of it, so a registration appends in constant time (amortised)
// however far the builder is behind, and a rebuild drops the rules it took by
// moving the start. Appending writes only past the end of every published
// range, so it never touches a slot that a look-up may be reading.
class PendingRules {
 public:
  using Rule = std::shared_ptr<const accruals::Mechanic>;

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  const Rule* begin() const { return block_ ? block_->slots.get() + begin_ : nullptr; }
  const Rule* end() const { return block_ ? block_->slots.get() + end_ : nullptr; }

  // This list and rule after it. Only for the latest list, under the lock
  // that serialises appends.
  PendingRules Appended(Rule rule) const;

  // This list without its first count rules.
  PendingRules WithoutFirst(std::size_t count) const;

 private:
  struct Block {
    std::unique_ptr<Rule[]> slots;
    std::size_t capacity = 0;
  };
  std::shared_ptr<Block> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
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

// Snapshot is the whole rule index as look-ups see it at one moment: never
// changed once published, so look-ups search it without a lock while
// registrations and rebuilds publish newer ones.
struct Snapshot {
  Tier<Matcher> shortTexts;
  Tier<LongMatcher> longTexts;  // Match longer than kLongText
};

}  // namespace inmemory
