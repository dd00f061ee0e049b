#include "internal/store/accruals/inmemory/trie_layout.h"

#include <algorithm>
#include <numeric>
#include <string_view>

namespace inmemory {

TrieLayout LayOutTrie(const std::vector<std::shared_ptr<const accruals::Mechanic>>& rules) {
  TrieLayout layout;
  layout.order.resize(rules.size());
  std::iota(layout.order.begin(), layout.order.end(), 0u);
  // Levels are built from sorted runs merged into one (see the builder): then
  // checking is all the sorting needed.
  auto byMatch = [&rules](std::uint32_t a, std::uint32_t b) {
    return rules[a]->Match < rules[b]->Match;
  };
  if (!std::is_sorted(layout.order.begin(), layout.order.end(), byMatch)) {
    std::sort(layout.order.begin(), layout.order.end(), byMatch);
  }
  layout.shared.assign(rules.size(), 0);
  for (std::size_t i = 0; i < layout.order.size(); ++i) {
    std::string_view text = rules[layout.order[i]]->Match;
    layout.weight += text.size() + 1;
    if (i > 0) {
      std::string_view prev = rules[layout.order[i - 1]]->Match;
      std::size_t common = 0;
      while (common < prev.size() && common < text.size() && prev[common] == text[common]) {
        ++common;
      }
      layout.shared[i] = static_cast<std::uint32_t>(common);
    }
    layout.node_count += text.size() - layout.shared[i];
  }
  return layout;
}

}  // namespace inmemory
