#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/pkg/context/context.h"
#include "internal/pkg/errs/errs.h"
#include "internal/pkg/locks/mutex.h"
#include "internal/store/accruals/inmemory/builder.h"
#include "internal/store/accruals/inmemory/index.h"
#include "internal/store/accruals/inmemory/level_policy.h"
#include "internal/store/accruals/models.h"
#include "internal/store/accruals/store.h"

namespace accrual::accruals::inmemory {

// Store keeps reward rules in process memory, keyed by their match text, for
// the life of the process. Rules are never changed or removed once registered.
// Safe for concurrent use, and nobody waits for a look-up: look-ups search the
// latest published Snapshot of the index without holding a lock, a
// registration holds its text's shard lock to insert the rule and the
// writers' lock only to append it to the snapshot's pending rules, and a
// Builder of the store's own merges the index on its thread and hands each
// new level back for the store to publish. A look-up scans at most
// LevelPolicy::kMaxPending rules one by one: while the builder is behind by
// that many, registrations wait for it (a coroutine parked, a blocking caller
// blocked), so that a stream of registrations slows itself down rather than
// every look-up.
class Store : public accruals::Store, private Builder::Source {
 public:
  Store();
  // Stops the builder, waiting for a rebuild in progress to end.
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Never fails; the context is not consulted.
  errs::Result<std::shared_ptr<const accruals::Mechanic>> MatchMechanic(
      const context::Context& ctx, std::string_view description) override;

  // The rule is found by every look-up that starts after this returns. Blocks
  // while the builder is too far behind. The context is not consulted.
  errs::Error RegisterMechanic(const context::Context& ctx,
                               std::shared_ptr<const accruals::Mechanic> m) override;

  // RegisterMechanic without blocking: while the builder is too far behind,
  // the coroutine is parked and resumed on its own executor once there is
  // room. The context is not consulted.
  boost::asio::awaitable<errs::Error> RegisterMechanicAsync(
      const context::Context& ctx, std::shared_ptr<const accruals::Mechanic> m) override;

  // How many registrations so far found the builder too far behind and
  // waited for it.
  std::uint64_t RegistrationsHeldUp() const { return heldUp_.load(std::memory_order_relaxed); }

  // The most rules a look-up has found pending, and so scanned one by one,
  // in either index.
  std::size_t MostPendingScanned() const { return mostPending_.load(std::memory_order_relaxed); }

  const metrics::Histogram* IndexMerges() const override { return builder_.Merges(); }

  // Waits until the builder has made every rebuild due by now. Look-ups never
  // need this; it lets tests and benchmarks see the index settled.
  void WaitForRebuilds() { builder_.WaitForRebuilds(); }

 private:
  // What an attempt to register came to: done (or refused, with the error),
  // or no room among the pending rules yet.
  struct Attempt {
    bool full = false;
    errs::Error err;
  };
  // Who is registering: a registration on its first try, which waits behind
  // any that wait already; a blocked one woken to try again; or one let in
  // with a place kept for it.
  enum class Entry { Newcomer, Retry, Reserved };
  // Registers m unless its index has no room among its pending rules.
  Attempt tryRegister(const std::shared_ptr<const accruals::Mechanic>& m, Entry entry)
      EXCLUDES(mu_);

  // Parks a registration for an index of long texts or short ones until it
  // has room for one more pending rule, then completes on the handler's
  // executor.
  template <typename CompletionToken>
  auto asyncWaitForRoom(bool isLong, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this, isLong](auto handler) {
          auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
          parkForRoom(RoomWaiter{isLong, std::move(handler), std::move(ex)});
        },
        token);
  }

  // A registration parked until its index has room.
  struct RoomWaiter {
    bool isLong;
    boost::asio::any_completion_handler<void()> done;
    boost::asio::any_io_executor work;  // keeps the handler's executor running meanwhile
  };
  void parkForRoom(RoomWaiter w) EXCLUDES(roomMu_, mu_);
  // Room for more pending rules in the index of long texts or short ones,
  // beyond the places kept for registrations let in.
  std::size_t freeLocked(bool isLong) const REQUIRES(mu_);
  // A registration let in found its text taken: its place goes on.
  void giveBackReservation(bool isLong) EXCLUDES(roomMu_, mu_);
  // Lets in as many parked registrations as there is room for, after the
  // builder has taken pending rules.
  void letWaitersIn() EXCLUDES(roomMu_, mu_);

  // The index look-ups read now.
  std::shared_ptr<const Snapshot> published() const;

  // Makes next the index look-ups read.
  void publishLocked(std::shared_ptr<const Snapshot> next) REQUIRES(mu_) EXCLUDES(snapshotMu_);

  // Raises mostPending_ to pending unless it is higher already.
  void notePending(std::size_t pending);

  // What the builder asks of the store: the index to rebuild, what is due in
  // it, and the levels it built, to publish.
  std::shared_ptr<const Snapshot> Latest() const override EXCLUDES(snapshotMu_) {
    return published();
  }
  std::optional<LevelPolicy::Rebuild> DueIn(const Snapshot& base, bool isLong) const override;
  void Publish(LevelPolicy::Rebuild plan, std::shared_ptr<const Matcher> level) override
      EXCLUDES(roomMu_, mu_);
  void Publish(LevelPolicy::Rebuild plan, std::shared_ptr<const LongMatcher> level) override
      EXCLUDES(roomMu_, mu_);
  bool RegistrationsWaiting() const override { return queuedForRoom_.load() > 0; }

  // Publishes level in place of what plan took from tier, then lets in
  // registrations held up for the room that made.
  template <class Automaton>
  void publishLevel(Tier<Automaton> Snapshot::*tier, LevelPolicy& levels, LevelPolicy::Rebuild plan,
                    std::shared_ptr<const Automaton> level) EXCLUDES(roomMu_, mu_);

  // Writers' lock over the published snapshot: a registration's append to
  // the pending rules and the builder's publications. Held for a few pointer
  // copies, so that a thread descheduled while holding it rarely holds up
  // another.
  locks::Mutex mu_;
  // A view of a rule's match text with the text's hash, worked out once: a
  // shard that grows rehashes from it without reading a rule's text, and
  // keys whose hashes differ compare unequal without reading theirs either.
  struct MatchKey {
    std::string_view text;
    std::size_t hash;
    bool operator==(const MatchKey& o) const { return hash == o.hash && text == o.text; }
  };
  struct MatchKeyHash {
    std::size_t operator()(const MatchKey& k) const { return k.hash; }
  };
  // Every registered rule, by match text, in shards by the text's hash, each
  // under its own lock, taken before mu_. Growing a shard moves only its share
  // of the rules, on the registering thread: with a thousand shards, a
  // thousand rules at a million, well under a millisecond (with 64 it took 2
  // to 8 ms, and every connection of that thread waited). Registrations of
  // different texts seldom wait for each other while they look them up.
  struct alignas(64) Shard {
    locks::Mutex mu;
    boost::unordered_flat_map<MatchKey, std::shared_ptr<const accruals::Mechanic>, MatchKeyHash>
        rules GUARDED_BY(mu);
  };
  static constexpr std::size_t kShards = 1024;
  std::unique_ptr<Shard[]> mechanics_{new Shard[kShards]};

  // Held only to copy or replace snapshot_, and replaced only under mu_ as
  // well: either lock makes a read safe.
  mutable locks::Mutex snapshotMu_ ACQUIRED_AFTER(mu_);
  std::shared_ptr<const Snapshot> snapshot_ GUARDED_BY(mu_);

  LevelPolicy shortTextLevels_;
  LevelPolicy longTextLevels_;

  // Places among the pending rules kept for registrations let in by
  // letWaitersIn and not yet appended, short texts' and long.
  std::size_t reserved_[2] GUARDED_BY(mu_) = {0, 0};

  // Registrations waiting for room among the pending rules, in the order they
  // came: coroutines parked in roomWaiters_, blocked threads on roomFreed_.
  // Taken before mu_, never while holding it. roomWanted_ is set, under roomMu_,
  // before a registration looks for room, so that a builder publishing
  // meanwhile sees it and comes to let it in.
  locks::Mutex roomMu_ ACQUIRED_BEFORE(mu_);
  locks::CondVar roomFreed_;  // under roomMu_
  std::deque<RoomWaiter> roomWaiters_ GUARDED_BY(roomMu_);
  std::size_t blockedForRoom_ GUARDED_BY(roomMu_) = 0;
  std::atomic<bool> roomWanted_{false};
  // Waiters of either kind, changed under roomMu_: a newcomer seeing any
  // waits behind them, so that none is passed over for ever.
  std::atomic<std::size_t> queuedForRoom_{0};
  std::atomic<std::uint64_t> heldUp_{0};
  std::atomic<std::size_t> mostPending_{0};

  Builder builder_{*this};  // last: it starts once everything above is ready
};

// A store with no rules.
std::shared_ptr<Store> NewStore();

}  // namespace accrual::accruals::inmemory
