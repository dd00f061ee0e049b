// Hand-written: neither the standard library nor Boost offers a multi-pattern substring search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/accruals/inmemory/matcher.h"
#include "internal/store/accruals/models.h"

namespace accrual::accruals::inmemory {

// LongMatcher finds, in one pass over a text, one rule of a fixed set whose
// Match occurs in the text, like Matcher, and like it at a cost that depends on
// the text's length only, however many rules share a prefix or how long they
// are. It is laid out for long match texts: about six bytes per byte of text
// where Matcher needs a few tens. Most of a long text's trie is a chain of only
// children, so a node keeps just the byte that leads to it, its failure link
// and a few flags; the node numbered after it is its child along the chain,
// and the few other children (at most one per rule) sit in a side hash table. Immutable once built,
// so any number of threads may search it at once.
class LongMatcher {
 public:
  using Rules = Matcher::Rules;

  // Builds the automaton in time proportional to the total length of the
  // rules' Match texts. When two rules share a Match text, either may be found.
  explicit LongMatcher(Rules rules);

  // A rule (an element of rules()) whose Match occurs in text, or null.
  const std::shared_ptr<const accruals::Mechanic>* Find(std::string_view text) const;

  const Rules& rules() const { return rules_; }

  // The total length of the Match texts plus one per rule: what building costs.
  std::uint64_t weight() const { return weight_; }

 private:
  enum Flag : std::uint8_t {
    kChainChild = 1,    // the next node in number is this node's child
    kSideChildren = 2,  // the side table holds children of this node
    kEndsRule = 4,      // a rule's Match ends exactly here
    kFinds = 8,         // this node or one along its failure links ends a rule
  };

  // The state after reading c in state s, following failure links as needed.
  std::uint32_t step(std::uint32_t s, unsigned char c) const;

  // The child of s along c kept in the side table, or 0 for none.
  std::uint32_t sideChild(std::uint32_t s, unsigned char c) const;

  // The rule ending at s or, failing that, along its failure links; s has kFinds.
  const std::shared_ptr<const accruals::Mechanic>* ruleAt(std::uint32_t s) const;

  Rules rules_;
  std::uint64_t weight_ = 0;
  std::vector<unsigned char> byte_;  // the byte on the edge into each node
  std::vector<std::uint32_t> fail_;  // longest proper suffix that is also a node
  std::vector<std::uint8_t> flags_;  // Flag bits per node
  // Open addressing with linear probing, at most half full: parent << 8 | byte
  // (kNoKey for a free slot) and the child.
  static constexpr std::uint64_t kNoKey = ~std::uint64_t{0};
  std::vector<std::pair<std::uint64_t, std::uint32_t>> side_;
  std::uint32_t sideShift_ = 64;  // a key's home slot is its hash's top bits
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ends_;  // (node, rule), sorted by node
  std::array<std::uint32_t, 256> rootNext_{};                  // the root's transitions, 0 for none
};

}  // namespace accrual::accruals::inmemory
