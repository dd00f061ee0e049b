#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/store/accruals/models.h"

namespace accrual::accruals::inmemory {

// TrieLayout orders match texts so that a trie over them grows along a single
// path: visited in sorted order, each text shares its longest common prefix
// with the one before it, and every byte past that prefix is a new node.
struct TrieLayout {
  std::vector<std::uint32_t> order;   // rule indexes in order of their match texts
  std::vector<std::uint32_t> shared;  // for order[i], the prefix shared with order[i - 1]
  std::size_t node_count = 1;         // the root and one node per unshared byte
  std::uint64_t weight = 0;           // text bytes, plus one per text
};

// The layout of rules' match texts.
TrieLayout LayOutTrie(const std::vector<std::shared_ptr<const accruals::Mechanic>>& rules);

}  // namespace accrual::accruals::inmemory
