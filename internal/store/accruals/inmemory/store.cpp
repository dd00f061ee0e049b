#include "internal/store/accruals/inmemory/store.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/accruals/errors.h"

namespace accrual::accruals::inmemory {

namespace {

// The pending rules of the long-text index, or of the short-text one.
template <class AnySnapshot>
auto& pendingOf(AnySnapshot& s, bool isLong) {
  return isLong ? s.longTexts.pending : s.shortTexts.pending;
}

}  // namespace

std::shared_ptr<Store> NewStore() { return std::make_shared<Store>(); }

Store::Store() : snapshot_(std::make_shared<const Snapshot>()) {}

Store::~Store() { builder_.Stop(); }

// snapshot_ changes under mu_ and snapshotMu_ both, so either lock makes a read
// safe; the analysis knows only mu_'s, so this read under snapshotMu_ is
// exempt.
std::shared_ptr<const Snapshot> Store::published() const NO_THREAD_SAFETY_ANALYSIS {
  locks::MutexLock lock(&snapshotMu_);
  return snapshot_;
}

void Store::publishLocked(std::shared_ptr<const Snapshot> next) {
  {
    locks::MutexLock lock(&snapshotMu_);
    snapshot_.swap(next);
  }
  // The previous snapshot is released here, outside snapshotMu_. It shares its
  // levels with the new one unless the builder has just replaced them, and
  // then the builder or a look-up still reading them frees them.
}

Store::Attempt Store::tryRegister(const std::shared_ptr<const accruals::Mechanic>& m, Entry entry) {
  // Keyed by a view of the rule's own text, which lives as long as the entry.
  const MatchKey key{m->Match, std::hash<std::string_view>{}(m->Match)};
  const bool isLong = m->Match.size() > kLongText;
  bool batchReady;
  {
    // The table mixes the hash again before placing a key, so taking the
    // shard from the same bits does not crowd a shard's keys together.
    Shard& shard = mechanics_[key.hash % kShards];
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
    locks::MutexLock lock(&mu_);
    if (entry == Entry::Reserved) {
      --reserved_[isLong ? 1 : 0];
    } else if (freeLocked(isLong) == 0 || (entry == Entry::Newcomer && queuedForRoom_.load() > 0)) {
      heldUp_.fetch_add(1, std::memory_order_relaxed);
      // Not registered after all: a registration of the same text meanwhile
      // may go ahead of this one.
      lock.Unlock();
      shard.rules.erase(entryIt);
      return {true, {}};
    }
    std::shared_ptr<const accruals::Mechanic> rule = m;
    if (!pendingOf(*snapshot_, isLong).TryAppend(rule)) {
      auto next = std::make_shared<Snapshot>(*snapshot_);
      auto& pending = pendingOf(*next, isLong);
      pending = pending.Grown(std::move(rule));
      publishLocked(std::move(next));
    }
    batchReady = LevelPolicy::BatchReady(pendingOf(*snapshot_, isLong).size());
  }
  if (batchReady) builder_.Wake();
  return {};
}

std::size_t Store::freeLocked(bool isLong) const {
  const std::size_t taken = pendingOf(*snapshot_, isLong).size() + reserved_[isLong ? 1 : 0];
  return taken < LevelPolicy::kMaxPending ? LevelPolicy::kMaxPending - taken : 0;
}

void Store::giveBackReservation(bool isLong) {
  {
    locks::MutexLock lock(&mu_);
    --reserved_[isLong ? 1 : 0];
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
    locks::MutexLock lock(&roomMu_);
    roomWanted_.store(true);
    ++blockedForRoom_;
    queuedForRoom_.fetch_add(1);
    auto roomFree = [&] {
      locks::MutexLock indexLock(&mu_);
      return freeLocked(isLong) > 0;
    };
    while (!roomFree()) roomFreed_.Wait(&roomMu_);
    --blockedForRoom_;
    queuedForRoom_.fetch_sub(1);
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
    locks::MutexLock lock(&roomMu_);
    // Said before looking, so that a builder publishing after the look sees
    // it and comes for this waiter (see letWaitersIn).
    roomWanted_.store(true);
    bool admitted = false;
    if (roomWaiters_.empty()) {
      locks::MutexLock indexLock(&mu_);
      if (freeLocked(w.isLong) > 0) {
        ++reserved_[w.isLong ? 1 : 0];
        admitted = true;
      }
    }
    if (!admitted) {
      roomWaiters_.push_back(std::move(w));
      queuedForRoom_.fetch_add(1);
      return;
    }
  }
  boost::asio::any_io_executor ex = std::move(w.work);
  boost::asio::post(ex, std::move(w.done));
}

void Store::letWaitersIn() {
  if (!roomWanted_.load()) return;
  std::vector<RoomWaiter> admitted;
  {
    locks::MutexLock lock(&roomMu_);
    {
      // Each waiter let in, in the order they came, has a place kept for
      // it, which no newcomer can take.
      locks::MutexLock indexLock(&mu_);
      for (auto it = roomWaiters_.begin(); it != roomWaiters_.end();) {
        if (freeLocked(it->isLong) == 0) {
          ++it;
          continue;
        }
        ++reserved_[it->isLong ? 1 : 0];
        admitted.push_back(std::move(*it));
        it = roomWaiters_.erase(it);
      }
    }
    queuedForRoom_.fetch_sub(admitted.size());
    roomWanted_.store(!roomWaiters_.empty() || blockedForRoom_ > 0);
  }
  roomFreed_.SignalAll();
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
  if (pending > mostPending_.load(std::memory_order_relaxed)) notePending(pending);
  std::uint64_t shortExtra = 0, longExtra = 0;
  std::shared_ptr<const accruals::Mechanic> found = index->shortTexts.Find(description, shortExtra);
  // No long text fits in a short description.
  if (!found && description.size() > kLongText) {
    found = index->longTexts.Find(description, longExtra);
  }
  // Once passes beyond the first level add up to the cost of merging
  // everything, the merge has paid for itself: later look-ups make one pass.
  bool due =
      shortExtra > 0 && shortTextLevels_.ChargeExtraScan(shortExtra, index->shortTexts.weight());
  due |= longExtra > 0 && longTextLevels_.ChargeExtraScan(longExtra, index->longTexts.weight());
  if (due) builder_.Wake();
  return {std::move(found), {}};
}

void Store::notePending(std::size_t pending) {
  std::size_t most = mostPending_.load(std::memory_order_relaxed);
  while (pending > most && !mostPending_.compare_exchange_weak(most, pending)) {
  }
}

std::optional<LevelPolicy::Rebuild> Store::DueIn(const Snapshot& base, bool isLong) const {
  if (isLong) {
    return longTextLevels_.Next(base.longTexts.levelWeights(), base.longTexts.pendingWeights());
  }
  return shortTextLevels_.Next(base.shortTexts.levelWeights(), base.shortTexts.pendingWeights());
}

template <class Automaton>
void Store::publishLevel(Tier<Automaton> Snapshot::*tier, LevelPolicy& levels,
                         LevelPolicy::Rebuild plan, std::shared_ptr<const Automaton> level) {
  {
    locks::MutexLock lock(&mu_);
    auto next = std::make_shared<Snapshot>(*snapshot_);
    Tier<Automaton>& replaced = (*next).*tier;
    replaced = replaced.Replaced(plan.firstLevel, plan.pendingCount, std::move(level));
    publishLocked(std::move(next));
    if (plan.firstLevel == 0) levels.MergedAll();
  }
  // Registrations held up for room go on while the builder makes its next
  // level.
  letWaitersIn();
}

void Store::Publish(LevelPolicy::Rebuild plan, std::shared_ptr<const Matcher> level) {
  publishLevel(&Snapshot::shortTexts, shortTextLevels_, plan, std::move(level));
}

void Store::Publish(LevelPolicy::Rebuild plan, std::shared_ptr<const LongMatcher> level) {
  publishLevel(&Snapshot::longTexts, longTextLevels_, plan, std::move(level));
}

}  // namespace accrual::accruals::inmemory
