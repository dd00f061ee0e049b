#include "internal/store/accruals/inmemory/index.h"

#include <string.h>

#include <algorithm>

namespace accrual::accruals::inmemory {
namespace {

bool contains(std::string_view text, std::string_view part) {
  // memmem stays linear in the text for long parts, unlike a naive search.
  return part.size() <= text.size() &&
         memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

}  // namespace

bool PendingRules::TryAppend(Rule& rule) const {
  if (!block_) return false;
  const std::size_t filled = block_->end.load(std::memory_order_relaxed);
  if (filled == block_->capacity) return false;
  block_->slots[filled] = std::move(rule);
  block_->end.store(filled + 1, std::memory_order_release);
  return true;
}

PendingRules PendingRules::Grown(Rule rule) const {
  // Only the live range moves to the new block; a doubled capacity keeps
  // the copying constant per append on average. The slots the builder has
  // taken stay behind in a block until it is full, so a block holds room for
  // many batches: a new one, and the snapshot that holds it, is rare even
  // when the builder keeps the live range short.
  constexpr std::size_t kMinSlots = 256;
  auto block = std::make_shared<Block>();
  block->capacity = std::max<std::size_t>(kMinSlots, 2 * (size() + 1));
  block->slots = std::make_unique<Rule[]>(block->capacity);
  Rule* filled = std::copy(begin(), end(), block->slots.get());
  *filled++ = std::move(rule);
  // Look-ups first see the block in the snapshot that holds it, published
  // under a lock after this.
  block->end.store(static_cast<std::size_t>(filled - block->slots.get()),
                   std::memory_order_relaxed);
  PendingRules next;
  next.block_ = std::move(block);
  return next;
}

PendingRules PendingRules::WithoutFirst(std::size_t count) const {
  PendingRules next = *this;
  next.begin_ += count;
  return next;
}

template <class Automaton>
std::uint64_t Tier<Automaton>::weight() const {
  std::uint64_t sum = 0;
  for (const auto& level : levels) sum += level->weight();
  for (const auto& rule : pending) sum += rule->Match.size() + 1;
  return sum;
}

template <class Automaton>
std::vector<std::uint64_t> Tier<Automaton>::levelWeights() const {
  std::vector<std::uint64_t> weights;
  weights.reserve(levels.size());
  for (const auto& level : levels) weights.push_back(level->weight());
  return weights;
}

template <class Automaton>
std::vector<std::uint64_t> Tier<Automaton>::pendingWeights() const {
  std::vector<std::uint64_t> weights;
  weights.reserve(pending.size());
  for (const auto& rule : pending) weights.push_back(rule->Match.size() + 1);
  return weights;
}

template <class Automaton>
std::shared_ptr<const accruals::Mechanic> Tier<Automaton>::Find(std::string_view text,
                                                                std::uint64_t& extraScanned) const {
  // The pending rules as they stand now, not as they will after the levels
  // are scanned: registrations meanwhile may fill the block far beyond the
  // bound a registration keeps, once the builder has published a newer
  // snapshot that no longer counts this one's first rules as pending.
  const PendingRules::Rule* first = pending.begin();
  const PendingRules::Rule* last = pending.end();
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) extraScanned += text.size();
    if (const auto* rule = levels[i]->Find(text)) return *rule;
  }
  for (const PendingRules::Rule* rule = first; rule != last; ++rule) {
    extraScanned += text.size();
    if (contains(text, (*rule)->Match)) return *rule;
  }
  return nullptr;
}

template <class Automaton>
Tier<Automaton> Tier<Automaton>::Replaced(std::size_t firstLevel, std::size_t pendingCount,
                                          std::shared_ptr<const Automaton> level) const {
  Tier next;
  next.levels.reserve(firstLevel + 1);
  next.levels.assign(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(firstLevel));
  next.levels.push_back(std::move(level));
  next.pending = pending.WithoutFirst(pendingCount);
  return next;
}

template struct Tier<Matcher>;
template struct Tier<LongMatcher>;

}  // namespace accrual::accruals::inmemory
