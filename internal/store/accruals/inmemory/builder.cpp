#include "internal/store/accruals/inmemory/builder.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace accrual::accruals::inmemory {

namespace {

// The builder thread's niceness: a small share of a busy core.
constexpr int kBuilderNice = 10;

// Requests come first when the cores are busy: a rebuild put off only takes
// more pending rules at once, while a request put off is late. (On Linux a
// thread id given to setpriority names that thread alone.)
void setNice(int nice) { (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice); }

// The level that plan makes of tier's levels and pending rules.
template <class Automaton>
std::shared_ptr<const Automaton> merged(const Tier<Automaton>& tier, LevelPolicy::Rebuild plan) {
  // Each level keeps its rules sorted by match text, so the new level's are
  // the levels' runs and the sorted pending rules merged: a rule is compared
  // a few times per rebuild rather than log(rules) times, and a rule is
  // rebuilt about log(rules) times in all.
  auto byMatch = [](const auto& a, const auto& b) { return a->Match < b->Match; };
  typename Automaton::Rules rules;
  std::vector<std::size_t> runStarts;
  for (std::size_t i = plan.firstLevel; i < tier.levels.size(); ++i) {
    const auto& level = tier.levels[i]->rules();
    runStarts.push_back(rules.size());
    rules.insert(rules.end(), level.begin(), level.end());
  }
  runStarts.push_back(rules.size());
  rules.insert(rules.end(), tier.pending.begin(), tier.pending.begin() + plan.pendingCount);
  std::sort(rules.begin() + static_cast<std::ptrdiff_t>(runStarts.back()), rules.end(), byMatch);
  // The newest, smallest runs first, into ever larger ones.
  for (std::size_t i = runStarts.size() - 1; i-- > 0;) {
    std::inplace_merge(rules.begin() + static_cast<std::ptrdiff_t>(runStarts[i]),
                       rules.begin() + static_cast<std::ptrdiff_t>(runStarts[i + 1]), rules.end(),
                       byMatch);
  }
  return std::make_shared<const Automaton>(std::move(rules));
}

}  // namespace

Builder::Builder(Source& source) : source_(source), thread_([this] { run(); }) {}

Builder::~Builder() { Stop(); }

void Builder::Stop() {
  {
    locks::MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.Signal();
  idle_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void Builder::Wake() {
  // While the builder works, every caller finds work for it; one wish
  // standing, not yet taken up, covers them all, since the builder takes up a
  // wish before it looks at the index. Seeing it needs no lock, so callers do
  // not queue on the builder's lock one after another.
  // The fence pairs with the builder's: a caller that sees the wish still
  // standing made its change before the builder's next look (through the
  // pending rules' published end, or through the source's lock when the
  // change published a new snapshot).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (wanted_.load(std::memory_order_relaxed)) return;
  {
    locks::MutexLock lock(&mu_);
    wanted_.store(true, std::memory_order_relaxed);
  }
  wake_.Signal();
}

void Builder::WaitForRebuilds() {
  locks::MutexLock lock(&mu_);
  wanted_.store(true, std::memory_order_relaxed);
  wake_.Signal();
  while ((wanted_.load() || rebuilding_) && !stopping_) idle_.Wait(&mu_);
}

void Builder::run() {
  setNice(kBuilderNice);
  for (;;) {
    {
      locks::MutexLock lock(&mu_);
      rebuilding_ = false;
      idle_.SignalAll();
      while (!wanted_.load() && !stopping_) wake_.Wait(&mu_);
      if (stopping_) return;
      wanted_.store(false, std::memory_order_relaxed);
      rebuilding_ = true;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);  // see Wake
    bool boosted = false;
    for (;;) {
      // Once registrations wait for it, the builder is what requests wait
      // for: it takes its full share of a core until they no longer do.
      // (Without the privilege to lower its niceness again it stays low.)
      if (const bool waiting = source_.RegistrationsWaiting(); waiting != boosted) {
        setNice(waiting ? 0 : kBuilderNice);
        boosted = waiting;
      }
      if (!rebuildOnce()) break;
      locks::MutexLock lock(&mu_);
      if (stopping_) return;
    }
    if (boosted) setNice(kBuilderNice);
  }
}

bool Builder::rebuildOnce() {
  // Both indexes get a turn each time, so a stream of short rules cannot hold
  // up the long ones; both plans start from one look at the index, which
  // still holds for the second since only this thread changes levels.
  const std::shared_ptr<const Snapshot> base = source_.Latest();
  const bool shortRebuilt = rebuildTier(*base, base->shortTexts, false);
  const bool longRebuilt = rebuildTier(*base, base->longTexts, true);
  return shortRebuilt || longRebuilt;
}

template <class Automaton>
bool Builder::rebuildTier(const Snapshot& base, const Tier<Automaton>& tier, bool isLong) {
  const auto started = std::chrono::steady_clock::now();
  const std::optional<LevelPolicy::Rebuild> plan = source_.DueIn(base, isLong);
  if (!plan) return false;
  std::shared_ptr<const Automaton> level = merged(tier, *plan);
  merges_.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  source_.Publish(*plan, std::move(level));
  return true;
}

}  // namespace accrual::accruals::inmemory
