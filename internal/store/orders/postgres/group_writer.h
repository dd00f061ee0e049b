#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cmd/accrual/models/models.h"
#include "internal/pkg/context/context.h"
#include "internal/pkg/errs/errs.h"
#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/pg/loop.h"
#include "internal/pkg/pg/session.h"
#include "internal/store/orders/postgres/hand.h"
#include "internal/store/orders/postgres/lease_queue.h"
#include "internal/store/orders/postgres/work_signal.h"
#include "internal/store/orders/registry.h"

namespace accrual::orders::postgres {

// Arrival lets registrations be calculated as they arrive, from the rules
// this instance caches, so that orders are stored with their final record
// and no calculator needs to take them.
struct Arrival {
  // Every rule up to this sequence number is cached.
  std::function<std::int64_t()> rulesCachedUpTo;
  // The final record of an order from the rules cached, or none when it
  // cannot be calculated now. Runs on the registering request's thread.
  std::function<std::optional<models::Accrual>(const models::Order&)> calculate;
};

// GroupWriter inserts registrations into the orders table, those that arrive
// while commits are in flight (two at most at once) together by the next
// one. With an Arrival, an order whose record could be calculated as it
// arrived is stored final, unless a rule was registered, on any instance,
// above those its calculation saw.
// Of the others, those for which this instance's calculator has room in its
// hand are inserted leased to it and handed over from memory; the rest are
// inserted free, and the calculators are told. Safe for concurrent use.
class GroupWriter {
 public:
  // The hand, leases, signal and figures must outlive the writer.
  // Registrations on I/O threads are inserted over the session each thread
  // speaks over (its own, or one it shares), without a thread of the
  // writer's own; those from other threads go over the loop's.
  // While inserts stall, registrations wait for the next within a bound:
  // sixteen of the largest groups, and waitingBytes of numbers and goods (as
  // many as a queue in memory holds by default). Past it a new one fails at
  // once with pg::ErrConnection, as the database not keeping up.
  static constexpr std::size_t kMostWaitingBytes = std::size_t{256} << 20;
  GroupWriter(std::shared_ptr<pg::Loop> loop, std::shared_ptr<pg::Sessions> sessions,
              std::optional<Arrival> arrival, Hand& hand, LeaseQueue& leases, WorkSignal& signal,
              OrderFigures& figures, std::size_t waitingBytes = kMostWaitingBytes);
  ~GroupWriter();

  // Registers o and waits for its commit: a request's deadline at most, and
  // no longer than ctx, when given, stays uncancelled; then it fails with
  // pg::ErrConnection. Fails with ErrConflict when the number is known.
  boost::asio::awaitable<errs::Error> Register(const context::Context* ctx, models::Order o);

  // The sizes of the groups committed together.
  const metrics::Histogram& GroupSizes() const { return groupSizes_; }

 private:
  struct Pending;
  struct ThreadGroup;
  // The bytes p holds while it waits: its number and encoded goods.
  static std::size_t weightOf(const Pending& p);
  // Raises staleUpTo_ to seen, unless it is higher already.
  void raiseStaleUpTo(std::int64_t seen);
  // The insert's parameters for group: the orders in it for the calculator's
  // hand when handing.
  pg::Params statement(const std::vector<std::shared_ptr<Pending>>& group, bool handing) const;
  // Checks the insert's answer; true when some orders it inserted wait for a
  // calculator.
  static bool anyWaiting(pg::Reply& r);
  // Tells each registration of group its outcome from r, the insert's
  // answer, and passes the orders inserted on to the calculators. Returns
  // the orders inserted leased to this instance's calculator that found it
  // stopped meanwhile: the caller releases them.
  std::vector<std::int64_t> settle(std::vector<std::shared_ptr<Pending>>& group, const pg::Reply& r,
                                   bool handing);
  // Takes p, calculated, to the thread of the session its thread speaks
  // over, and registers it there.
  boost::asio::awaitable<errs::Error> registerOver(std::shared_ptr<Pending> p,
                                                   const context::Context* ctx);
  // On a thread with a session: p joins the next insert, and its coroutine
  // waits for it, its deadline at most, and no longer than ctx stays.
  boost::asio::awaitable<errs::Error> registerHere(ThreadGroup& g, std::shared_ptr<Pending> p,
                                                   const context::Context* ctx);
  // Inserts the registrations waiting, a group at a time, over session,
  // until none waits; sendGroups does so, and frees its place should it
  // throw.
  boost::asio::awaitable<void> sendGroups(pg::Session& session);
  boost::asio::awaitable<void> insertGroups(pg::Session& session);
  // One group's insert over session, with params from statement: tried
  // again within a bound after a transient failure.
  boost::asio::awaitable<pg::Reply> insert(pg::Session& session, const pg::Params& params);
  // The insert over session has ended.
  void endInsert(pg::Session* session) REQUIRES(sharedMu_);
  // Wakes the coroutines of group that still wait: committed.
  static void answerCommitted(std::vector<std::shared_ptr<Pending>>& group);
  // Tells the calculators of every instance that orders wait.
  static boost::asio::awaitable<void> notify(pg::Session& session);
  // Answers g's registrations whose deadline passed, while any wait.
  boost::asio::awaitable<void> watch(ThreadGroup& g);
  // Wakes p's coroutine, unless it was woken already: committed, or not.
  // From p's thread when not committed.
  static void answer(Pending& p, bool committed);

  const std::shared_ptr<pg::Loop> loop_;
  const std::shared_ptr<pg::Sessions> sessions_;
  const std::optional<Arrival> arrival_;
  Hand& hand_;
  LeaseQueue& leases_;
  WorkSignal& signal_;
  OrderFigures& figures_;
  const std::size_t waitingBytes_;  // most sharedWeight_
  // The insert found rules above this many cached: until the cache has more,
  // orders are not calculated on arrival, only to be calculated again.
  std::atomic<std::int64_t> staleUpTo_{-1};
  // Groups still to skip known numbers at once, after one that met one.
  std::atomic<int> skippingGroups_{0};
  metrics::Histogram groupSizes_{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
  // One per session, the loop's too, made with the writer; each used by its
  // thread alone.
  std::unordered_map<pg::Session*, std::unique_ptr<ThreadGroup>> threadGroups_;
  // Registrations from every I/O thread wait here for the next insert, which
  // whichever thread finds none in flight (or room for a second beside it)
  // sends over its session: groups across threads commit fewer, larger
  // transactions than a group per thread would.
  locks::Mutex sharedMu_;
  std::vector<std::shared_ptr<Pending>> shared_ GUARDED_BY(sharedMu_);
  std::size_t sharedWeight_ GUARDED_BY(sharedMu_) = 0;  // their weightOf
  // The sessions with an insert under way: two at most, never one twice,
  // since a session's statements run one after another.
  std::vector<pg::Session*> inFlight_ GUARDED_BY(sharedMu_);
};

}  // namespace accrual::orders::postgres
