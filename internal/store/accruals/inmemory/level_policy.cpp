#include "internal/store/accruals/inmemory/level_policy.h"

#include <numeric>

namespace accrual::accruals::inmemory {

std::optional<LevelPolicy::Rebuild> LevelPolicy::Next(
    std::span<const std::uint64_t> levelWeights,
    std::span<const std::uint64_t> pendingWeights) const {
  const std::uint64_t pending =
      std::accumulate(pendingWeights.begin(), pendingWeights.end(), std::uint64_t{0});
  const std::uint64_t indexed =
      std::accumulate(levelWeights.begin(), levelWeights.end(), std::uint64_t{0});

  // Absorbs trailing levels into a new level of weight size while mayAbsorb
  // allows the next one; returns the first level absorbed.
  auto absorb = [&](std::uint64_t size, auto mayAbsorb) {
    std::size_t from = levelWeights.size();
    while (from > 0 && size + levelWeights[from - 1] <= kMaxLevelWeight &&
           mayAbsorb(size, levelWeights[from - 1])) {
      size += levelWeights[from - 1];
      --from;
    }
    return from;
  };

  const bool settled = levelWeights.size() <= 1 && pendingWeights.empty();
  if (!settled && mergeAllPaid(indexed + pending)) {
    std::size_t from = absorb(pending, [](std::uint64_t, std::uint64_t) { return true; });
    // A level too heavy to absorb stays; merging only the rest is still a merge.
    if (from + 1 < levelWeights.size() || !pendingWeights.empty()) {
      return Rebuild{from, pendingWeights.size()};
    }
  }
  if (!BatchReady(pendingWeights.size())) return std::nullopt;
  std::size_t from =
      absorb(pending, [](std::uint64_t size, std::uint64_t level) { return size * 2 >= level; });
  return Rebuild{from, pendingWeights.size()};
}

bool LevelPolicy::ChargeExtraScan(std::uint64_t bytes, std::uint64_t indexWeight) {
  const std::uint64_t before = extraScanBytes_.fetch_add(bytes, std::memory_order_relaxed);
  return before + bytes >= indexWeight * kBuildToScanCost;
}

}  // namespace accrual::accruals::inmemory
