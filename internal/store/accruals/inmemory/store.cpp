#include "internal/store/accruals/inmemory/store.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/accruals/errors.h"

namespace inmemory {

namespace {

// The builder thread's niceness: a small share of a busy core.
constexpr int kBuilderNice = 10;

// The pending rules of the long-text index, or of the short-text one.
template <class AnySnapshot>
auto& pendingOf(AnySnapshot& s, bool isLong) {
  return isLong ? s.longTexts.pending : s.shortTexts.pending;
}

}  // namespace

std::shared_ptr<Store> NewStore() { return std::make_shared<Store>(); }

Store::Store() : snapshot(std::make_shared<const Snapshot>()), builder([this] { runBuilder(); }) {}

Store::~Store() {
  {
    locks::MutexLock lock(&wakeMu);
    stopping = true;
  }
  wake.Signal();
  builder.join();
}

// snapshot changes under mu and snapshotMu both, so either lock makes a read
// safe; the analysis knows only mu's, so this read under snapshotMu is
// exempt.
std::shared_ptr<const Snapshot> Store::published() const NO_THREAD_SAFETY_ANALYSIS {
  locks::MutexLock lock(&snapshotMu);
  return snapshot;
}

void Store::publishLocked(std::shared_ptr<const Snapshot> next) {
  {
    locks::MutexLock lock(&snapshotMu);
    snapshot.swap(next);
  }
  // The previous snapshot is released here, outside snapshotMu. It shares its
  // levels with the new one unless the builder has just replaced them, and
  // then the builder or a look-up still reading them frees them.
}

void Store::wakeBuilder() {
  // While the builder works, every registration finds a batch ready; one wish
  // standing, not yet taken up, covers them all, since the builder takes up a
  // wish before it looks at the pending rules. Seeing it needs no lock, so
  // registrations do not queue on the builder's lock one after another.
  // The fence pairs with the builder's: a registration that sees the wish
  // still standing had its rule appended before the builder's next look
  // (through the block's end, or through the snapshot lock when the append
  // published a new snapshot).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (rebuildWanted.load(std::memory_order_relaxed)) return;
  {
    locks::MutexLock lock(&wakeMu);
    rebuildWanted.store(true, std::memory_order_relaxed);
  }
  wake.Signal();
}

Store::Attempt Store::tryRegister(const std::shared_ptr<const accruals::Mechanic>& m, Entry entry) {
  // Keyed by a view of the rule's own text, which lives as long as the entry.
  const MatchKey key{m->Match, std::hash<std::string_view>{}(m->Match)};
  const bool isLong = m->Match.size() > kLongText;
  bool batchReady;
  {
    // The table mixes the hash again before placing a key, so taking the
    // shard from the same bits does not crowd a shard's keys together.
    Shard& shard = mechanics[key.hash % kShards];
    // Held until the rule is in the index, so that a second registration of
    // the same text fails only once the first one's rule can be found.
    locks::MutexLock shardLock(&shard.mu);
    const auto [entryIt, inserted] = shard.rules.try_emplace(key, m);
    if (!inserted) {
      shardLock.Unlock();
      if (entry == Entry::Reserved) giveBackReservation(isLong);
      return {false, errs::Error::Wrap("match already registered: ", accruals::ErrDuplicate)};
    }
    // The rule joins the published snapshot's pending list in place; only
    // when the list's block is full does a snapshot with a larger one replace
    // it, sharing the levels, so this is a few pointer copies, never a rebuild.
    locks::MutexLock lock(&mu);
    if (entry == Entry::Reserved) {
      --reserved[isLong ? 1 : 0];
    } else if (freeLocked(isLong) == 0 || (entry == Entry::Newcomer && queuedForRoom.load() > 0)) {
      heldUp.fetch_add(1, std::memory_order_relaxed);
      // Not registered after all: a registration of the same text meanwhile
      // may go ahead of this one.
      lock.Unlock();
      shard.rules.erase(entryIt);
      return {true, {}};
    }
    std::shared_ptr<const accruals::Mechanic> rule = m;
    if (!pendingOf(*snapshot, isLong).TryAppend(rule)) {
      auto next = std::make_shared<Snapshot>(*snapshot);
      auto& pending = pendingOf(*next, isLong);
      pending = pending.Grown(std::move(rule));
      publishLocked(std::move(next));
    }
    batchReady = LevelPolicy::BatchReady(pendingOf(*snapshot, isLong).size());
  }
  if (batchReady) wakeBuilder();
  return {};
}

std::size_t Store::freeLocked(bool isLong) const {
  const std::size_t taken = pendingOf(*snapshot, isLong).size() + reserved[isLong ? 1 : 0];
  return taken < LevelPolicy::kMaxPending ? LevelPolicy::kMaxPending - taken : 0;
}

void Store::giveBackReservation(bool isLong) {
  {
    locks::MutexLock lock(&mu);
    --reserved[isLong ? 1 : 0];
  }
  // The place goes to the next in line, if any; the builder may have no
  // publication coming that would hand it on.
  letWaitersIn();
}

errs::Error Store::RegisterMechanic(const context::Context& /*ctx*/,
                                    std::shared_ptr<const accruals::Mechanic> m) {
  if (!m) return errs::Error::New("nil mechanic given");
  if (errs::Error err = m->Valid()) return errs::Error::Wrap("invalid mechanic given: ", err);
  const bool isLong = m->Match.size() > kLongText;
  for (Entry entry = Entry::Newcomer;; entry = Entry::Retry) {
    Attempt attempt = tryRegister(m, entry);
    if (!attempt.full) return std::move(attempt.err);
    // A full list means at least a batch pending: the builder is at work.
    locks::MutexLock lock(&roomMu);
    roomWanted.store(true);
    ++blockedForRoom;
    queuedForRoom.fetch_add(1);
    auto roomFree = [&] {
      locks::MutexLock indexLock(&mu);
      return freeLocked(isLong) > 0;
    };
    while (!roomFree()) roomFreed.Wait(&roomMu);
    --blockedForRoom;
    queuedForRoom.fetch_sub(1);
  }
}

boost::asio::awaitable<errs::Error> Store::RegisterMechanicAsync(
    const context::Context& /*ctx*/, std::shared_ptr<const accruals::Mechanic> m) {
  if (!m) co_return errs::Error::New("nil mechanic given");
  if (errs::Error err = m->Valid()) {
    co_return errs::Error::Wrap("invalid mechanic given: ", err);
  }
  const bool isLong = m->Match.size() > kLongText;
  Attempt attempt = tryRegister(m, Entry::Newcomer);
  if (!attempt.full) co_return std::move(attempt.err);
  // Resumed only with a place kept for it.
  co_await asyncWaitForRoom(isLong, boost::asio::use_awaitable);
  co_return tryRegister(m, Entry::Reserved).err;
}

void Store::parkForRoom(RoomWaiter w) {
  {
    locks::MutexLock lock(&roomMu);
    // Said before looking, so that a builder publishing after the look sees
    // it and comes for this waiter (see letWaitersIn).
    roomWanted.store(true);
    bool admitted = false;
    if (roomWaiters.empty()) {
      locks::MutexLock indexLock(&mu);
      if (freeLocked(w.isLong) > 0) {
        ++reserved[w.isLong ? 1 : 0];
        admitted = true;
      }
    }
    if (!admitted) {
      roomWaiters.push_back(std::move(w));
      queuedForRoom.fetch_add(1);
      return;
    }
  }
  boost::asio::any_io_executor ex = std::move(w.work);
  boost::asio::post(ex, std::move(w.done));
}

void Store::letWaitersIn() {
  if (!roomWanted.load()) return;
  std::vector<RoomWaiter> admitted;
  {
    locks::MutexLock lock(&roomMu);
    {
      // Each waiter let in, in the order they came, has a place kept for
      // it, which no newcomer can take.
      locks::MutexLock indexLock(&mu);
      for (auto it = roomWaiters.begin(); it != roomWaiters.end();) {
        if (freeLocked(it->isLong) == 0) {
          ++it;
          continue;
        }
        ++reserved[it->isLong ? 1 : 0];
        admitted.push_back(std::move(*it));
        it = roomWaiters.erase(it);
      }
    }
    queuedForRoom.fetch_sub(admitted.size());
    roomWanted.store(!roomWaiters.empty() || blockedForRoom > 0);
  }
  roomFreed.SignalAll();
  for (RoomWaiter& w : admitted) {
    boost::asio::any_io_executor ex = std::move(w.work);
    boost::asio::post(ex, std::move(w.done));
  }
}

errs::Result<std::shared_ptr<const accruals::Mechanic>> Store::MatchMechanic(
    const context::Context& /*ctx*/, std::string_view description) {
  const std::shared_ptr<const Snapshot> index = published();
  // Read before the search: the lists may grow while it runs, but only by
  // what was admitted within the bound.
  const std::size_t pending =
      std::max(index->shortTexts.pending.size(), index->longTexts.pending.size());
  if (pending > mostPending.load(std::memory_order_relaxed)) notePending(pending);
  std::uint64_t shortExtra = 0, longExtra = 0;
  std::shared_ptr<const accruals::Mechanic> found = index->shortTexts.Find(description, shortExtra);
  // No long text fits in a short description.
  if (!found && description.size() > kLongText) {
    found = index->longTexts.Find(description, longExtra);
  }
  // Once passes beyond the first level add up to the cost of merging
  // everything, the merge has paid for itself: later look-ups make one pass.
  bool due =
      shortExtra > 0 && shortTextLevels.ChargeExtraScan(shortExtra, index->shortTexts.weight());
  due |= longExtra > 0 && longTextLevels.ChargeExtraScan(longExtra, index->longTexts.weight());
  if (due) wakeBuilder();
  return {std::move(found), {}};
}

void Store::notePending(std::size_t pending) {
  std::size_t most = mostPending.load(std::memory_order_relaxed);
  while (pending > most && !mostPending.compare_exchange_weak(most, pending)) {
  }
}

void Store::WaitForRebuilds() {
  locks::MutexLock lock(&wakeMu);
  rebuildWanted.store(true, std::memory_order_relaxed);
  wake.Signal();
  while ((rebuildWanted.load() || rebuilding) && !stopping) idle.Wait(&wakeMu);
}

void Store::runBuilder() {
  // Requests come first when the cores are busy: a rebuild put off only
  // takes more pending rules at once, while a request put off is late. (On
  // Linux a thread id given to setpriority names that thread alone.)
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBuilderNice);
  for (;;) {
    {
      locks::MutexLock lock(&wakeMu);
      rebuilding = false;
      idle.SignalAll();
      while (!rebuildWanted.load() && !stopping) wake.Wait(&wakeMu);
      if (stopping) return;
      rebuildWanted.store(false, std::memory_order_relaxed);
      rebuilding = true;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);  // see wakeBuilder
    bool boosted = false;
    for (;;) {
      // Once registrations wait for it, the builder is what requests wait
      // for: it takes its full share of a core until they no longer do.
      // (Without the privilege to lower its niceness again it stays low.)
      if (const bool wanted = queuedForRoom.load() > 0; wanted != boosted) {
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), wanted ? 0 : kBuilderNice);
        boosted = wanted;
      }
      if (!rebuildOnce()) break;
      locks::MutexLock lock(&wakeMu);
      if (stopping) return;
    }
    if (boosted) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBuilderNice);
  }
}

namespace {

// Plans and builds the next due rebuild of tier, outside every lock. Returns
// the rebuild and its new level, or a null level when none is due.
template <class Automaton>
std::pair<LevelPolicy::Rebuild, std::shared_ptr<const Automaton>> buildNext(
    const Tier<Automaton>& tier, const LevelPolicy& policy) {
  std::optional<LevelPolicy::Rebuild> plan =
      policy.Next(tier.levelWeights(), tier.pendingWeights());
  if (!plan) return {};
  // Each level keeps its rules sorted by match text, so the new level's are
  // the levels' runs and the sorted pending rules merged: a rule is compared
  // a few times per rebuild rather than log(rules) times, and a rule is
  // rebuilt about log(rules) times in all.
  auto byMatch = [](const auto& a, const auto& b) { return a->Match < b->Match; };
  typename Automaton::Rules rules;
  std::vector<std::size_t> runStarts;
  for (std::size_t i = plan->firstLevel; i < tier.levels.size(); ++i) {
    const auto& level = tier.levels[i]->rules();
    runStarts.push_back(rules.size());
    rules.insert(rules.end(), level.begin(), level.end());
  }
  runStarts.push_back(rules.size());
  rules.insert(rules.end(), tier.pending.begin(), tier.pending.begin() + plan->pendingCount);
  std::sort(rules.begin() + static_cast<std::ptrdiff_t>(runStarts.back()), rules.end(), byMatch);
  // The newest, smallest runs first, into ever larger ones.
  for (std::size_t i = runStarts.size() - 1; i-- > 0;) {
    std::inplace_merge(rules.begin() + static_cast<std::ptrdiff_t>(runStarts[i]),
                       rules.begin() + static_cast<std::ptrdiff_t>(runStarts[i + 1]), rules.end(),
                       byMatch);
  }
  return {*plan, std::make_shared<const Automaton>(std::move(rules))};
}

}  // namespace

bool Store::rebuildOnce() {
  // Only this thread changes levels, and registrations only append pending
  // rules, so a plan made from this snapshot still holds when its result is
  // published, however many registrations come meanwhile. Both indexes get a
  // turn each time, so a stream of short rules cannot hold up the long ones.
  const std::shared_ptr<const Snapshot> base = published();
  bool rebuilt = false;
  auto started = std::chrono::steady_clock::now();
  auto timed = [&] {
    merges.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  };
  auto [shortPlan, shortLevel] = buildNext(base->shortTexts, shortTextLevels);
  if (shortLevel) {
    timed();
    locks::MutexLock lock(&mu);
    auto next = std::make_shared<Snapshot>(*snapshot);
    next->shortTexts =
        next->shortTexts.Replaced(shortPlan.firstLevel, shortPlan.pendingCount, shortLevel);
    publishLocked(std::move(next));
    if (shortPlan.firstLevel == 0) shortTextLevels.MergedAll();
    rebuilt = true;
  }
  // Registrations held up for room go on while the long index rebuilds.
  if (shortLevel) letWaitersIn();
  started = std::chrono::steady_clock::now();
  auto [longPlan, longLevel] = buildNext(base->longTexts, longTextLevels);
  if (longLevel) {
    timed();
    locks::MutexLock lock(&mu);
    auto next = std::make_shared<Snapshot>(*snapshot);
    next->longTexts =
        next->longTexts.Replaced(longPlan.firstLevel, longPlan.pendingCount, longLevel);
    publishLocked(std::move(next));
    if (longPlan.firstLevel == 0) longTextLevels.MergedAll();
    rebuilt = true;
  }
  if (longLevel) letWaitersIn();
  return rebuilt;
}

}  // namespace inmemory
