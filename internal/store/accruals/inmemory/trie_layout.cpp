#include "internal/store/accruals/inmemory/trie_layout.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string_view>

namespace accrual::accruals::inmemory {

namespace {

// The length of the longest common prefix of a and b. Neighbours in sorted
// order share long prefixes, and measuring them is much of what laying out a
// level costs, so the bytes are compared eight at a time where both texts
// have them.
std::size_t commonPrefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      // The lowest differing bit lies in the first differing byte.
      if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Fills layout's shared prefixes, weight and node count from its order; false,
// leaving them partly filled, once a text sorts before the one visited before.
bool measure(const std::vector<std::shared_ptr<const accruals::Mechanic>>& rules,
             TrieLayout& layout) {
  layout.shared.assign(rules.size(), 0);
  layout.weight = 0;
  layout.node_count = 1;
  std::string_view prev;
  for (std::size_t i = 0; i < layout.order.size(); ++i) {
    std::string_view text = rules[layout.order[i]]->Match;
    const std::size_t common = commonPrefix(prev, text);
    // Bytes compare as unsigned, as std::string orders them.
    const bool before = common < prev.size() &&
                        (common == text.size() || static_cast<unsigned char>(text[common]) <
                                                      static_cast<unsigned char>(prev[common]));
    if (before) return false;
    layout.shared[i] = static_cast<std::uint32_t>(common);
    layout.weight += text.size() + 1;
    layout.node_count += text.size() - common;
    prev = text;
  }
  return true;
}

}  // namespace

TrieLayout LayOutTrie(const std::vector<std::shared_ptr<const accruals::Mechanic>>& rules) {
  TrieLayout layout;
  layout.order.resize(rules.size());
  std::iota(layout.order.begin(), layout.order.end(), 0u);
  // Levels are built from sorted runs merged into one (see the builder), so
  // the pass that measures the shared prefixes is usually all the checking
  // of the order there is: only a text out of order makes it sort and start
  // again.
  if (!measure(rules, layout)) {
    std::sort(layout.order.begin(), layout.order.end(), [&rules](std::uint32_t a, std::uint32_t b) {
      return rules[a]->Match < rules[b]->Match;
    });
    measure(rules, layout);
  }
  return layout;
}

}  // namespace accrual::accruals::inmemory
