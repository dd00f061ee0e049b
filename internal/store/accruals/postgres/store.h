#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/pkg/context/context.h"
#include "internal/pkg/errs/errs.h"
#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/pg/conn.h"
#include "internal/pkg/pg/group_commit.h"
#include "internal/pkg/pg/loop.h"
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
// the database, nor wait; registrations, Refresh and the catch-ups after
// them run on the Loop's thread, over its session.
class Store : public accruals::Store {
 public:
  // Commits what is waiting and returns once the work given to the loop is
  // through. Not on the loop's thread.
  ~Store() override;

  // Answers from the cache as it stands; never fails. The context is not
  // consulted.
  errs::Result<std::shared_ptr<const accruals::Mechanic>> MatchMechanic(
      const context::Context& ctx, std::string_view description) override;

  // Registers m and waits for the commit, blocking the calling thread a
  // request's deadline at most: use it where blocking is allowed, and
  // Register from a coroutine on an I/O thread.
  // Registrations that arrive while a commit is in flight are committed
  // together by the next one, in the order they arrived. A rule already in
  // the table, registered by any instance, is refused with an error wrapping
  // ErrDuplicate; database trouble with one wrapping pg::ErrConnection. Once
  // this returns success, look-ups here find m itself.
  errs::Error RegisterMechanic(const context::Context& ctx,
                               std::shared_ptr<const accruals::Mechanic> m) override;

  // RegisterMechanic for a coroutine: the work runs on the loop's thread and
  // the coroutine resumes on its own executor, which must be single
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
  // instance. Blocks (a bounded time, and no longer than ctx is
  // uncancelled): the calculator calls it before each batch. Not on the
  // loop's thread.
  errs::Error Refresh(const context::Context& ctx = context::Context()) EXCLUDES(mu_);

  // Every rule registered up to this sequence number, by any instance, has
  // been loaded into the cache (and maybe some above it). Never blocks.
  std::int64_t CachedUpTo() const { return cachedUpTo_.load(std::memory_order_acquire); }

 private:
  friend errs::Result<std::shared_ptr<Store>> Open(const pg::Config& config,
                                                   std::shared_ptr<pg::Loop> loop, int pageRows);
  Store(std::shared_ptr<pg::Loop> loop, int pageRows);

  struct Pending;
  // Registers m and waits for the commit, at most a request's deadline, and
  // no longer than ctx stays uncancelled, when given.
  boost::asio::awaitable<errs::Error> registerRule(const context::Context* ctx,
                                                   std::shared_ptr<const accruals::Mechanic> m);
  // Inserts group in one statement and catches up. On the loop's thread.
  boost::asio::awaitable<void> commit(std::vector<std::shared_ptr<Pending>>& group);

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
  // Where the time of the load at start-up went, for the log.
  struct Figures {
    std::int64_t rules = 0;
    std::int64_t pages = 0;
    std::chrono::nanoseconds database{0};  // waiting for pages
    std::chrono::nanoseconds read{0};      // keeping their rows
    std::chrono::nanoseconds index{0};     // building the automata of the rules loaded
  };
  // Reads every rule into rows, a page at a time, over c, the next page
  // asked for while one is read. At start-up, on the caller's thread, before
  // the store is shared or anything runs on the loop.
  errs::Error load(pg::Conn& c, Figures& figures, LoadedRows& rows);

  // Brings the cache up to date, on the loop's thread: one catch-up runs at
  // a time, so that rules enter the cache in order; the callers that come
  // meanwhile wait for the next one, which reads everything committed before
  // they came, and all take its outcome.
  boost::asio::awaitable<errs::Error> catchUp();
  // Caches the rules above the highest one cached, a page at a time, the
  // next page asked for while one goes in. On the loop's thread.
  boost::asio::awaitable<errs::Error> readNew();
  // Caches the rules of one page. On the loop's thread.
  boost::asio::awaitable<void> cache(const pg::Rows& rows);
  // A Refresh's catch-up; tells done, then lets the store go if it waits.
  boost::asio::awaitable<void> refresh(std::shared_ptr<std::promise<errs::Error>> done)
      EXCLUDES(mu_);

  const std::shared_ptr<pg::Loop> loop_;
  const int pageRows_;
  const std::shared_ptr<inmemory::Store> cache_;
  std::shared_ptr<const Loaded> loaded_;  // set by Open, before anyone else sees the store

  // On the loop's thread only (and at start-up, before anything runs there):
  // the highest sequence number cached, and whether a catch-up runs, with
  // the callers waiting for the next.
  std::int64_t highest_ = 0;
  bool catchingUp_ = false;
  std::vector<boost::asio::any_completion_handler<void(errs::Error)>> nextCatchUp_;
  // Rules this instance is registering, by sequence number, from their insert
  // until they are cached: whichever catch-up meets them caches the very
  // object given. On the loop's thread only.
  std::unordered_map<std::int64_t, std::shared_ptr<const accruals::Mechanic>> own_;
  std::atomic<std::int64_t> cachedUpTo_{0};  // highest_, published once cached

  // Refreshes given to the loop and not yet through: the store waits for
  // them as it goes.
  locks::Mutex mu_;
  locks::CondVar idle_;  // signalled under mu_ as one ends
  int refreshing_ GUARDED_BY(mu_) = 0;

  // Registrations, until committed; last, so that it commits what waits
  // while the rest of the store is still there.
  std::unique_ptr<pg::GroupCommit<Pending>> groups_;
};

// Rules read from the database at a time: a page is held in memory while its
// rules go into the cache and the next one arrives, never the whole table.
inline constexpr int kRulePageRows = 10'000;

// Opens the rule store on the database config names, whose schema must be up
// to date: loads every rule, pageRows at a time, over a connection of its
// own on the caller's thread (blocking it), and does everything after over
// loop, which must be on the same database.
errs::Result<std::shared_ptr<Store>> Open(const pg::Config& config, std::shared_ptr<pg::Loop> loop,
                                          int pageRows = kRulePageRows);

}  // namespace accrual::accruals::postgres
