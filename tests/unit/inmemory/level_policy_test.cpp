/*
 * Runs the policy that decides when a rebuild is due and which levels it merges, feeding it plain
 * lists of weights. Two things make a rebuild due: a full batch of pending rules, or enough extra
 * scan work charged through ChargeExtraScan, a debt that lasts until MergedAll. A plan merges the
 * levels from firstLevel to the end together with the pending rules.
 */
#include "internal/store/accruals/inmemory/level_policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace accrual::accruals::inmemory {
namespace {

using Weights = std::vector<std::uint64_t>;

TEST(LevelPolicy, ABatchAbsorbsTrailingLevelsWhileItIsHalfTheirSize) {
  struct Case {
    const char* name;
    Weights levels;
    Weights pending;
    std::optional<std::size_t> firstLevel;  // none: no rebuild due
  };
  const Weights batch(LevelPolicy::kBatch, 10);  // weighs 80
  // Levels are weighed from the back, and exactly half is enough: 80 absorbs 160, but the
  // resulting 240 is under half of 1000, so that level stays. A firstLevel equal to the number of
  // levels means that none is absorbed.
  const Case cases[] = {
      {"too few pending", {1000}, Weights(LevelPolicy::kBatch - 1, 10), std::nullopt},
      {"first level", {}, batch, 0},
      {"levels much larger stay", {1000, 400}, batch, 2},
      {"the last level is absorbed", {1000, 160}, batch, 1},
      // 80 absorbs 160 (240), which then absorbs 400 (640): a cascade.
      {"a cascade", {2000, 400, 160}, batch, 1},
      {"everything", {100, 60}, batch, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LevelPolicy policy;
    auto plan = policy.Next(c.levels, c.pending);
    // Stops here on a mismatch, so a missing plan below is one the case expected.
    ASSERT_EQ(plan.has_value(), c.firstLevel.has_value());
    if (!plan) continue;
    EXPECT_EQ(plan->firstLevel, *c.firstLevel);
    EXPECT_EQ(plan->pendingCount, c.pending.size());
  }
}

TEST(LevelPolicy, ExtraScanningPaysForMergingEverything) {
  LevelPolicy policy;
  const Weights levels{1000, 100, 10};
  const std::uint64_t weight = 1110 + 3;
  const std::uint64_t due = weight * LevelPolicy::kBuildToScanCost;
  EXPECT_FALSE(policy.Next(levels, Weights{3}).has_value());

  // Charges add up across calls: due - 1 falls one short, and the next unit reaches the threshold.
  EXPECT_FALSE(policy.ChargeExtraScan(due - 1, weight));
  EXPECT_FALSE(policy.Next(levels, Weights{3}).has_value());
  EXPECT_TRUE(policy.ChargeExtraScan(1, weight));
  EXPECT_TRUE(policy.ChargeExtraScan(1, weight));  // and so on until the merge is done
  auto plan = policy.Next(levels, Weights{3});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->firstLevel, 0u);
  EXPECT_EQ(plan->pendingCount, 1u);

  // A single level and nothing pending is merged already.
  EXPECT_FALSE(policy.Next(Weights{1000}, Weights{}).has_value());
  // Clears the debt, so the same levels and single pending rule are no longer due.
  policy.MergedAll();
  EXPECT_FALSE(policy.Next(levels, Weights{3}).has_value());
  EXPECT_FALSE(policy.ChargeExtraScan(1, weight));
}

TEST(LevelPolicy, NoMergeMakesALevelTooHeavyToNumber) {
  LevelPolicy policy;
  const std::uint64_t big = LevelPolicy::kMaxLevelWeight - 50;
  const Weights batch(LevelPolicy::kBatch, 10);
  auto plan = policy.Next(Weights{big, 60}, batch);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->firstLevel, 1u);  // 80 absorbs 60, but not the big one after it

  // One pending rule is no batch, so only this charge makes the rebuild due. Merging everything
  // would weigh big + 70, which is 20 over the limit, so the first level is left out.
  ASSERT_TRUE(policy.ChargeExtraScan(UINT64_MAX / 2, 1));
  plan = policy.Next(Weights{big, 60}, Weights{10});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->firstLevel, 1u);
}

}  // namespace
}  // namespace accrual::accruals::inmemory
