#include "internal/store/accruals/inmemory/store.h"

#include <string.h>

#include <utility>

#include "internal/store/accruals/errors.h"

namespace inmemory {

namespace {

// Rules registered since the last rebuild are scanned one by one; a batch of
// this many becomes a level of its own.
constexpr std::size_t kRecentLimit = 8;

// A new batch absorbs the trailing levels while it is at least half their
// size, so each level is more than twice the next and there are at most
// about log2(rules / kRecentLimit) of them.
constexpr std::uint64_t kGrowth = 2;

// Rebuilding costs a few tens of times more per byte of match text than a
// look-up spends per byte of description; look-ups merge the index once their
// extra passes have cost about as much as the merge will.
constexpr std::uint64_t kRebuildToScan = 32;

bool Contains(std::string_view text, std::string_view part) {
  // memmem stays linear in the text for long parts, unlike a naive search.
  return part.size() <= text.size() &&
         memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

}  // namespace

std::shared_ptr<Store> NewStore() { return std::make_shared<Store>(); }

errs::Error Store::RegisterMechanic(const context::Context& /*ctx*/,
                                    std::shared_ptr<const accruals::Mechanic> m) {
  if (!m) return errs::Error::New("nil mechanic given");
  if (errs::Error err = m->Valid()) return errs::Error::Wrap("invalid mechanic given: ", err);

  bool due;
  {
    std::unique_lock lock(mu);
    if (!mechanics.try_emplace(m->Match, m).second) {
      return errs::Error::Wrap("match already registered: ", accruals::ErrDuplicate);
    }
    if (m->Match.size() > LongRules::kAnchor) {
      longRules.Add(std::move(m));
      return {};
    }
    weight += m->Match.size() + 1;
    recent.push_back(std::move(m));
    due = recent.size() >= kRecentLimit;
  }
  if (due) maintain();
  return {};
}

errs::Result<std::shared_ptr<const accruals::Mechanic>> Store::MatchMechanic(
    const context::Context& /*ctx*/, std::string_view description) {
  std::shared_ptr<const accruals::Mechanic> found;
  std::uint64_t extra = 0;  // bytes scanned beyond one pass of one level
  std::uint64_t total;
  {
    std::shared_lock lock(mu);
    total = weight;
    for (std::size_t i = 0; i < levels.size() && !found; ++i) {
      if (i > 0) extra += description.size();
      if (const auto* rule = levels[i]->Find(description)) found = *rule;
    }
    for (std::size_t i = 0; i < recent.size() && !found; ++i) {
      extra += description.size();
      if (Contains(description, recent[i]->Match)) found = recent[i];
    }
    if (!found) found = longRules.Find(description);
  }
  // Once the extra scanning adds up to the cost of rebuilding everything, the
  // rebuild has paid for itself: merge the pieces so later look-ups make one pass.
  if (extra > 0 && debt.fetch_add(extra) + extra >= total * kRebuildToScan) maintain();
  return {std::move(found), {}};
}

bool Store::planLocked(Plan& plan) const {
  if (debt.load() >= weight * kRebuildToScan && !(levels.size() <= 1 && recent.empty())) {
    plan = {0, recent.size()};
    return true;
  }
  if (recent.size() < kRecentLimit) return false;
  std::uint64_t size = 0;
  for (const auto& rule : recent) size += rule->Match.size() + 1;
  std::size_t from = levels.size();
  while (from > 0 && size * kGrowth >= levels[from - 1]->weight()) {
    size += levels[from - 1]->weight();
    --from;
  }
  plan = {from, recent.size()};
  return true;
}

void Store::maintain() {
  rebuild_wanted.store(true);
  while (rebuild_wanted.load()) {
    std::unique_lock build(build_mu, std::try_to_lock);
    if (!build.owns_lock()) return;  // the holder sees rebuild_wanted and does ours too
    rebuild_wanted.store(false);
    for (;;) {
      Plan plan;
      std::vector<std::shared_ptr<const Matcher>> merged;
      Matcher::Rules batch;
      {
        std::shared_lock lock(mu);
        if (!planLocked(plan)) break;
        merged.assign(levels.begin() + plan.from_level, levels.end());
        batch.assign(recent.begin(), recent.begin() + plan.recent_count);
      }
      // Built without mu: look-ups and registrations go on meanwhile. Only
      // this thread changes levels, and registrations only append to recent,
      // so the plan still describes the index when the result is swapped in.
      Matcher::Rules rules;
      std::size_t count = batch.size();
      for (const auto& level : merged) count += level->rules().size();
      rules.reserve(count);
      for (const auto& level : merged) {
        rules.insert(rules.end(), level->rules().begin(), level->rules().end());
      }
      rules.insert(rules.end(), batch.begin(), batch.end());
      auto level = std::make_shared<const Matcher>(std::move(rules));
      {
        std::unique_lock lock(mu);
        levels.erase(levels.begin() + static_cast<std::ptrdiff_t>(plan.from_level), levels.end());
        levels.push_back(std::move(level));
        recent.erase(recent.begin(),
                     recent.begin() + static_cast<std::ptrdiff_t>(plan.recent_count));
        if (plan.from_level == 0) debt.store(0);
      }
      // The replaced levels are freed here, outside mu.
    }
  }
}

}  // namespace inmemory
