#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/pkg/context/context.h"
#include "internal/pkg/errs/errs.h"
#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/pg/group_commit.h"
#include "internal/pkg/pg/pool.h"
#include "internal/pkg/pg/waiter.h"
#include "internal/store/accruals/inmemory/long_matcher.h"
#include "internal/store/accruals/inmemory/matcher.h"
#include "internal/store/accruals/inmemory/store.h"
#include "internal/store/accruals/models.h"
#include "internal/store/accruals/store.h"

namespace accrual::accruals::postgres {

// Store keeps reward rules in the database's rules table, shared by every
// instance on it, and answers look-ups from memory: the rules there when the
// store opened, in automata built once from all of them, and those committed
// since, in an in-memory store that Refresh and this instance's own
// registrations bring up to date. Rules enter the cache in the order they were
// registered, across instances. Safe for concurrent use. Look-ups never touch
// the database; registrations and Refresh run on the pool's threads.
class Store : public accruals::Store {
 public:
  // Commits what is waiting, then stops the committer.
  ~Store() override;

  // Answers from the cache as it stands; never fails. The context is not
  // consulted.
  errs::Result<std::shared_ptr<const accruals::Mechanic>> MatchMechanic(
      const context::Context& ctx, std::string_view description) override;

  // Registers m and waits for the commit, blocking the calling thread: use it
  // where blocking is allowed, and Register from a coroutine on an I/O thread.
  // Registrations that arrive while a commit is in flight are committed
  // together by the next one, in the order they arrived. A rule already in
  // the table, registered by any instance, is refused with an error wrapping
  // ErrDuplicate; database trouble with one wrapping pg::ErrConnection. Once
  // this returns success, look-ups here find m itself.
  errs::Error RegisterMechanic(const context::Context& ctx,
                               std::shared_ptr<const accruals::Mechanic> m) override;

  // RegisterMechanic for a coroutine: the work runs on the committer's thread
  // and the coroutine resumes on its own executor, which must be single
  // threaded (or a strand). It waits a request's deadline at most, and
  // through RegisterMechanicAsync no longer than its context is uncancelled;
  // then it fails with ErrConnection, and the rule is registered only if its
  // commit was already under way.
  boost::asio::awaitable<errs::Error> Register(std::shared_ptr<const accruals::Mechanic> m);
  boost::asio::awaitable<errs::Error> RegisterMechanicAsync(
      const context::Context& ctx, std::shared_ptr<const accruals::Mechanic> m) override;

  // The cache's merges.
  const metrics::Histogram* IndexMerges() const override { return cache_->IndexMerges(); }

  // Brings the cache up to date with every rule committed by now, by any
  // instance. Blocks: the calculator calls it before each batch.
  errs::Error Refresh();

  // Every rule registered up to this sequence number, by any instance, has
  // been loaded into the cache (and maybe some above it). Never blocks.
  std::int64_t CachedUpTo() const { return cachedUpTo_.load(std::memory_order_acquire); }

 private:
  friend errs::Result<std::shared_ptr<Store>> Open(std::shared_ptr<pg::Pool> pool, int pageRows);
  Store(std::shared_ptr<pg::Pool> pool, int pageRows);

  struct Pending;
  // Registers m and waits for the commit, at most a request's deadline, and
  // no longer than ctx stays uncancelled, when given.
  boost::asio::awaitable<errs::Error> registerRule(const context::Context* ctx,
                                                   std::shared_ptr<const accruals::Mechanic> m);
  // Inserts group in one transaction and catches up. Runs on a pool thread.
  void commit(pg::Conn& c, std::vector<std::shared_ptr<Pending>>& group);

  // The rules loaded when the store opened, searched before the cache: the
  // cache would merge them into its index a batch of 64 at a time, rebuilding
  // each rule about log2(rules) times, where one build of everything costs as
  // much as one of those passes. Never changed once the store is shared.
  struct Loaded {
    std::vector<std::shared_ptr<const inmemory::Matcher>> shortTexts;
    std::vector<std::shared_ptr<const inmemory::LongMatcher>> longTexts;
    std::shared_ptr<const accruals::Mechanic> Find(std::string_view description) const;
  };
  // The rows of the rules table as a load reads them, kept compactly until
  // they are sorted; defined beside the store's code.
  struct LoadedRows;
  // The automata of the rules in rows.
  static std::shared_ptr<const Loaded> build(LoadedRows& rows);
  // Where the time of a catch-up went, for the log at start-up.
  struct Figures {
    std::int64_t rules = 0;
    std::int64_t pages = 0;
    std::chrono::nanoseconds database{0};  // waiting for pages
    std::chrono::nanoseconds read{0};      // making rules of their rows and caching them
    std::chrono::nanoseconds index{0};     // building the automata of the rules loaded
  };
  // Loads the rules above the highest one cached, in order, a page at a
  // time, into the cache, or into loaded when given. Adds to figures when
  // given. Runs on a pool thread.
  errs::Error catchUp(pg::Conn& c, Figures* figures = nullptr, LoadedRows* loaded = nullptr)
      EXCLUDES(catchUpMu_);

  const std::shared_ptr<pg::Pool> pool_;
  const int pageRows_;
  const std::shared_ptr<inmemory::Store> cache_;
  std::shared_ptr<const Loaded> loaded_;  // set by Open, before anyone else sees the store
  // Held while the cache catches up, so that rules enter it in order; only
  // ever taken on the pool's threads.
  locks::Mutex catchUpMu_;
  std::int64_t highest_ GUARDED_BY(catchUpMu_) = 0;  // the highest sequence number cached
  std::atomic<std::int64_t> cachedUpTo_{0};          // highest_, published once cached
  // Rules this instance is registering, by sequence number, from their insert
  // until they are cached: whichever catch-up meets them caches the very
  // object given.
  std::unordered_map<std::int64_t, std::shared_ptr<const accruals::Mechanic>> own_
      GUARDED_BY(catchUpMu_);

  // Registrations, until committed; last, so that it commits what waits
  // while the rest of the store is still there.
  std::unique_ptr<pg::GroupCommit<Pending>> groups_;
};

// Rules read from the database at a time: a page is held in memory while its
// rules go into the cache and the next one arrives, never the whole table.
inline constexpr int kRulePageRows = 10'000;

// Opens the rule store on the database behind pool, whose schema must be up to
// date, loading every rule, pageRows at a time. Blocks the caller.
errs::Result<std::shared_ptr<Store>> Open(std::shared_ptr<pg::Pool> pool,
                                          int pageRows = kRulePageRows);

}  // namespace accrual::accruals::postgres
