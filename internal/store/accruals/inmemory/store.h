#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/pkg/context/context.h"
#include "internal/pkg/errs/errs.h"
#include "internal/store/accruals/inmemory/long_rules.h"
#include "internal/store/accruals/inmemory/matcher.h"
#include "internal/store/accruals/models.h"
#include "internal/store/accruals/store.h"

namespace inmemory {

// Store keeps reward rules in process memory, keyed by their match text, for
// the life of the process. Rules are never changed or removed once registered.
// Safe for concurrent use: look-ups run side by side and wait only while a
// registration (or a brief index swap) holds the lock.
class Store : public accruals::Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Never fails; the context is not consulted.
  errs::Result<std::shared_ptr<const accruals::Mechanic>> MatchMechanic(
      const context::Context& ctx, std::string_view description) override;

  // The context is not consulted.
  errs::Error RegisterMechanic(const context::Context& ctx,
                               std::shared_ptr<const accruals::Mechanic> m) override;

 private:
  // A rebuild of the index: levels [from_level, end) and the first
  // recent_count recent rules become one new level.
  struct Plan {
    std::size_t from_level = 0;
    std::size_t recent_count = 0;
  };

  // Whether the index needs a rebuild, and which. Requires mu.
  bool planLocked(Plan& plan) const;

  // Performs due rebuilds unless another thread is already at it (that thread
  // then does ours too). Must be called without mu.
  void maintain();

  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const accruals::Mechanic>> mechanics;

  // The index over mechanics, guarded by mu: every rule is either in one of
  // the levels (largest and oldest first) or in recent, which look-ups scan
  // directly. Rules join a level in batches, so a registration never rebuilds
  // the whole index; the levels are merged into one once look-ups have paid
  // for the merge by scanning extra levels.
  std::vector<std::shared_ptr<const Matcher>> levels;
  std::vector<std::shared_ptr<const accruals::Mechanic>> recent;
  std::uint64_t weight = 0;  // of all indexed rules, as Matcher::weight counts it

  // Rules whose match text is too long for the index, guarded by mu.
  LongRules longRules;

  // Bytes scanned by look-ups beyond a single level since the last full merge.
  std::atomic<std::uint64_t> debt{0};
  // Serialises rebuilds; taken only while mu is not held.
  std::mutex build_mu;
  // Set by a thread that found a rebuild due while another held build_mu.
  std::atomic<bool> rebuild_wanted{false};
};

// A store with no rules.
std::shared_ptr<Store> NewStore();

}  // namespace inmemory
