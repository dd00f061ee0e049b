// Hand-written: neither the standard library nor Boost offers a multi-pattern substring search.
#include "internal/store/accruals/inmemory/long_matcher.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "internal/store/accruals/inmemory/trie_layout.h"

namespace accrual::accruals::inmemory {
namespace {

// Fibonacci hashing: the top bits of the product spread consecutive keys.
std::size_t homeSlot(std::uint64_t key, std::uint32_t shift) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
}

}  // namespace

LongMatcher::LongMatcher(Rules rules) : rules_(std::move(rules)) {
  // Texts in sorted order grow the trie along a single path, numbering nodes
  // so that a text's bytes past the prefix it shares with the previous text
  // get consecutive numbers: a chain.
  auto [order, shared, node_count, weight] = LayOutTrie(rules_);
  weight_ = weight;

  byte_.resize(node_count);
  fail_.resize(node_count);
  flags_.resize(node_count);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> side;  // (parent << 8 | byte, child)
  std::vector<std::uint32_t> path{0};  // path[d]: the node of the current text's first d bytes
  std::uint32_t created = 1;
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::string_view text = rules_[order[i]]->Match;
    path.resize(shared[i] + 1);
    for (std::size_t d = shared[i]; d < text.size(); ++d) {
      const std::uint32_t parent = path[d];
      const auto c = static_cast<unsigned char>(text[d]);
      byte_[created] = c;
      if (parent == 0) {
        rootNext_[c] = created;
      } else if (parent + 1 == created) {
        flags_[parent] |= kChainChild;
      } else {
        flags_[parent] |= kSideChildren;
        side.emplace_back(std::uint64_t{parent} << 8 | c, created);
      }
      path.push_back(created++);
    }
    const std::uint32_t end = path[text.size()];
    if (!(flags_[end] & kEndsRule)) {
      flags_[end] |= kEndsRule | kFinds;
      ends_.emplace_back(end, order[i]);
    }
  }
  path = {};
  shared = {};
  order = {};
  std::sort(side.begin(), side.end());  // by parent, for the walk below
  std::size_t slots = 2;
  while (slots < 2 * side.size()) slots *= 2;
  side_.assign(slots, {kNoKey, 0});
  sideShift_ = 64 - static_cast<std::uint32_t>(std::countr_zero(slots));
  for (const auto& [key, target] : side) {
    std::size_t at = homeSlot(key, sideShift_);
    while (side_[at].first != kNoKey) at = (at + 1) & (slots - 1);
    side_[at] = {key, target};
  }
  std::sort(ends_.begin(), ends_.end());

  // Failure links breadth first: a node's link is found from its parent's,
  // which is shallower and therefore already set.
  std::vector<std::uint32_t> queue;
  queue.reserve(node_count);
  for (std::uint32_t next : rootNext_) {
    if (next != 0) queue.push_back(next);  // their links stay at the root
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t u = queue[head];
    auto visit = [&](std::uint32_t v) {
      const std::uint32_t fail = step(fail_[u], byte_[v]);
      fail_[v] = fail;
      flags_[v] |= flags_[fail] & kFinds;
      queue.push_back(v);
    };
    if (flags_[u] & kChainChild) visit(u + 1);
    if (flags_[u] & kSideChildren) {
      auto it =
          std::lower_bound(side.begin(), side.end(), std::make_pair(std::uint64_t{u} << 8, 0u));
      for (; it != side.end() && (it->first >> 8) == u; ++it) visit(it->second);
    }
  }
}

std::uint32_t LongMatcher::step(std::uint32_t s, unsigned char c) const {
  // Each failure link leads to a shallower node and each byte deepens the
  // state by at most one, so a whole text costs at most twice its length.
  for (;;) {
    if (s == 0) return rootNext_[c];
    if ((flags_[s] & kChainChild) && byte_[s + 1] == c) return s + 1;
    if (flags_[s] & kSideChildren) {
      if (std::uint32_t child = sideChild(s, c)) return child;
    }
    s = fail_[s];
  }
}

std::uint32_t LongMatcher::sideChild(std::uint32_t s, unsigned char c) const {
  const std::uint64_t key = std::uint64_t{s} << 8 | c;
  const std::size_t mask = side_.size() - 1;
  for (std::size_t at = homeSlot(key, sideShift_);; at = (at + 1) & mask) {
    if (side_[at].first == key) return side_[at].second;
    if (side_[at].first == kNoKey) return 0;
  }
}

const std::shared_ptr<const accruals::Mechanic>* LongMatcher::ruleAt(std::uint32_t s) const {
  while (!(flags_[s] & kEndsRule)) s = fail_[s];
  auto it = std::lower_bound(ends_.begin(), ends_.end(), std::make_pair(s, std::uint32_t{0}));
  return &rules_[it->second];
}

const std::shared_ptr<const accruals::Mechanic>* LongMatcher::Find(std::string_view text) const {
  if (rules_.empty()) return nullptr;
  std::uint32_t s = 0;
  for (char ch : text) {
    s = step(s, static_cast<unsigned char>(ch));
    if (flags_[s] & kFinds) return ruleAt(s);
  }
  return nullptr;
}

}  // namespace accrual::accruals::inmemory
