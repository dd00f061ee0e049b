// Hand-written: neither the standard library nor Boost offers a multi-pattern substring search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/store/accruals/models.h"

namespace accrual::accruals::inmemory {

// Matcher finds, in one pass over a text, one rule of a fixed set whose Match
// occurs in the text (an Aho-Corasick automaton). The cost of a search depends
// on the text's length only, not on the number or the lengths of the rules.
// Immutable once built, so any number of threads may search it at once.
class Matcher {
 public:
  using Rules = std::vector<std::shared_ptr<const accruals::Mechanic>>;

  // Builds the automaton in time proportional to the total length of the
  // rules' Match texts. When two rules share a Match text, either may be found.
  explicit Matcher(Rules rules);

  // A rule (an element of rules()) whose Match occurs in text, or null.
  const std::shared_ptr<const accruals::Mechanic>* Find(std::string_view text) const;

  const Rules& rules() const { return rules_; }

  // The total length of the Match texts plus one per rule: what building costs.
  std::uint64_t weight() const { return weight_; }

 private:
  static constexpr std::int32_t kNone = -1;

  struct Node {
    std::uint32_t first_edge = 0;  // edges up to the next node's first_edge are this node's
    std::uint32_t fail = 0;        // longest proper suffix that is also a trie node
    std::int32_t out = kNone;      // rule whose Match is the longest suffix ending here
  };

  // The child of node s along byte c, or kNone.
  std::int32_t child(std::uint32_t s, unsigned char c) const;

  // The state after reading c in state s, following failure links as needed.
  std::uint32_t step(std::uint32_t s, unsigned char c) const;

  Rules rules_;
  std::uint64_t weight_ = 0;
  std::vector<Node> nodes_;                    // node 0 is the root; one extra at the end
  std::vector<unsigned char> edgeBytes_;       // sorted within each node
  std::vector<std::uint32_t> edgeTargets_;     // parallel to edgeBytes_
  std::array<std::uint32_t, 256> rootNext_{};  // the root's transitions, 0 for none
};

}  // namespace accrual::accruals::inmemory
