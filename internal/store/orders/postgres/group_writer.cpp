#include "internal/store/orders/postgres/group_writer.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/pkg/pg/errors.h"
#include "internal/pkg/pg/refusal.h"
#include "internal/store/orders/errors.h"
#include "internal/store/orders/postgres/order_codec.h"

namespace accrual::orders::postgres {
namespace {

using Clock = std::chrono::steady_clock;

// Most registrations, and most bytes of goods, one commit takes.
constexpr std::size_t kMaxGroup = 1000;
constexpr std::size_t kMaxGroupBytes = 32 << 20;
// Most registrations that may wait for an insert.
constexpr std::size_t kMostWaiting = 16 * kMaxGroup;

// A second insert goes out beside the one in flight once this many
// registrations wait: its commit overlaps the first's instead of waiting
// behind it; an insert that ends while the other is in flight goes on only
// with as many. More than two gained nothing measured and cost the database
// more per order; a lower mark makes groups small.
constexpr std::size_t kMostInFlight = 2;
constexpr std::size_t kSecondInsertAfter = 64;

// An order calculated on arrival is stored final, unless a rule was
// registered above those its calculation saw: the rules' highest sequence
// number is read in the insert's own snapshot, which holds every rule whose
// registration was answered before the order arrived. Orders not stored
// final wait as REGISTERED: leased to this instance's calculator as they are
// inserted when $3 names it, or unleased ($3 NULL) for whichever calculator
// claims them. The rows come as arrays, so that the statement's text is the
// same whatever the group's size.
#define ACCRUAL_INSERT_ORDERS                                                               \
  "INSERT INTO orders (number, goods, status, accrual, lease_owner, lease_until) "          \
  "SELECT n, g, CASE WHEN final THEN s ELSE 'REGISTERED' END, "                             \
  "CASE WHEN final THEN a ELSE 0 END, CASE WHEN final THEN NULL ELSE $3::text END, "        \
  "CASE WHEN final OR $3::text IS NULL THEN NULL ELSE now() + interval '5 seconds' END "    \
  "FROM (SELECT n, g, s, a, s <> '' AND upto >= (SELECT coalesce(max(seq), 0) FROM rules) " \
  "AS final FROM unnest($1::bytea[], $2::bytea[], $4::text[], $5::real[], $6::bigint[]) "   \
  "AS u(n, g, s, a, upto)) AS v "
#define ACCRUAL_INSERTED_ROWS "RETURNING number, id, status = 'REGISTERED'"

// Most groups hold no number registered before, and a plain insert costs
// the database a fifth less per order than one that skips those: an insert
// that skips has to look each number up before its row goes in, and then
// settle the row as its own. A group that meets a number registered before
// fails whole, and goes again skipping them.
constexpr const char* kInsertNew = ACCRUAL_INSERT_ORDERS ACCRUAL_INSERTED_ROWS;
constexpr const char* kInsertSkippingKnown =
    ACCRUAL_INSERT_ORDERS "ON CONFLICT (number_key) DO NOTHING " ACCRUAL_INSERTED_ROWS;
#undef ACCRUAL_INSERT_ORDERS
#undef ACCRUAL_INSERTED_ROWS

// After a group that met a known number, this many groups skip known
// numbers at once: clients that send numbers again, or two instances
// registering the same ones, cost about one failed insert in this many
// groups (one per insert in flight when the count runs out), not one in
// every group.
constexpr int kSkippingGroupsAfterConflict = 64;

}  // namespace

struct GroupWriter::Pending {
  explicit Pending(models::Order o) : order(std::move(o)), goods(EncodeGoods(order.Goods)) {}
  // The registering coroutine's wait, when it waits for an insert over a
  // session: set before the registration joins the shared group, and moved
  // out by whoever answers it first (answered).
  std::optional<boost::asio::any_completion_handler<void(bool)>> handler;
  boost::asio::any_io_executor executor;  // the coroutine's
  // Ends the wait early when its client goes; emitted on executor only.
  boost::asio::cancellation_signal cancel;
  Clock::time_point deadline{};
  std::uint64_t mark = 0;  // Health's mark as it arrived
  // Set by whoever answers: the insert, or (nobody waits for it any more:
  // left out of an insert not yet sent) its deadline or its client's going.
  std::atomic<bool> answered{false};
  bool wentAway = false;  // its client went before its deadline; on its thread
  models::Order order;
  std::string goods;
  // The final record calculated on arrival (status empty when it was not),
  // and the rules its calculation saw: all up to this sequence number.
  std::string status;
  float accrual = 0;
  std::int64_t rulesUpTo = 0;
  errs::Error err;
};

// An I/O thread's own: its session, and its registrations that wait to be
// answered, whose deadlines its tick watches. Only that thread touches it.
struct GroupWriter::ThreadGroup {
  explicit ThreadGroup(pg::Session* s) : session(s) {}
  pg::Session* const session;
  std::vector<std::shared_ptr<Pending>> live;
  bool watching = false;
};

GroupWriter::GroupWriter(std::shared_ptr<pg::Loop> loop, std::shared_ptr<pg::Sessions> sessions,
                         std::optional<Arrival> arrival, Hand& hand, LeaseQueue& leases,
                         WorkSignal& signal, OrderFigures& figures, std::size_t waitingBytes)
    : loop_(std::move(loop)),
      sessions_(std::move(sessions)),
      arrival_(std::move(arrival)),
      hand_(hand),
      leases_(leases),
      signal_(signal),
      figures_(figures),
      waitingBytes_(waitingBytes) {
  threadGroups_.emplace(&loop_->session(), std::make_unique<ThreadGroup>(&loop_->session()));
  if (!sessions_) return;
  for (pg::Session* session : sessions_->All()) {
    threadGroups_.emplace(session, std::make_unique<ThreadGroup>(session));
  }
}

GroupWriter::~GroupWriter() = default;

boost::asio::awaitable<errs::Error> GroupWriter::Register(const context::Context* ctx,
                                                          models::Order o) {
  // Not a coroutine itself: its caller awaits it at once, and a frame of
  // its own would be one more allocation for every registration.
  auto p = std::make_shared<Pending>(std::move(o));
  if (arrival_) {
    // Calculated on the request's own thread. The rules cached are read
    // first: the calculation sees at least those.
    p->rulesUpTo = arrival_->rulesCachedUpTo();
    auto acc = p->rulesUpTo > staleUpTo_.load(std::memory_order_relaxed)
                   ? arrival_->calculate(p->order)
                   : std::nullopt;
    if (acc) {
      p->status = std::move(acc->Status);
      p->accrual = acc->Accrual;
    }
  }
  return registerOver(std::move(p), ctx);
}

boost::asio::awaitable<errs::Error> GroupWriter::registerOver(std::shared_ptr<Pending> p,
                                                              const context::Context* ctx) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  pg::Session* session = loop_->SessionHere(sessions_.get(), ex);
  if (!session) {
    // No connection of this thread's own: the registration goes over the
    // thread of the one it shares, or the database's own thread.
    boost::asio::awaitable<errs::Error> there = registerOver(p, ctx);
    errs::Error refused = pg::ErrConnection;
    co_return co_await loop_->HopToSession(sessions_.get(), ex, there, refused);
  }
  // Inserted over this thread's own connection, with the others that arrive
  // meanwhile.
  p->mark = loop_->health().Mark();
  co_return co_await registerHere(*threadGroups_.at(session), std::move(p), ctx);
}

pg::Params GroupWriter::statement(const std::vector<std::shared_ptr<Pending>>& group,
                                  bool handing) const {
  // Of two registrations of one number in a group only the first to arrive
  // is sent, so that each row returned belongs to exactly one registration.
  // The rows go in the order of their numbers: an insert locks each number
  // as it comes to it, and two groups that share numbers (on two threads, or
  // two instances) would otherwise each hold one the other wants (a
  // deadlock, after which the database throws one group away). In one
  // order, one of them waits for the other, which goes on. The sort keeps
  // arrival order among equal numbers, so the first of each is the one kept.
  std::vector<const Pending*> rows;
  rows.reserve(group.size());
  for (const auto& p : group) rows.push_back(p.get());
  std::stable_sort(rows.begin(), rows.end(), [](const Pending* a, const Pending* b) {
    return a->order.Order < b->order.Order;
  });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const Pending* a, const Pending* b) {
                           return a->order.Order == b->order.Order;
                         }),
             rows.end());
  std::vector<std::string_view> numbers, goods, statuses;
  std::vector<float> accruals;
  std::vector<std::int64_t> rulesUpTo;
  numbers.reserve(rows.size());
  goods.reserve(rows.size());
  statuses.reserve(rows.size());
  accruals.reserve(rows.size());
  rulesUpTo.reserve(rows.size());
  for (const Pending* p : rows) {
    numbers.push_back(p->order.Order);
    goods.push_back(p->goods);
    statuses.push_back(p->status);
    accruals.push_back(p->accrual);
    rulesUpTo.push_back(p->rulesUpTo);
  }
  pg::Params params;
  params.BytesArray(numbers).BytesArray(goods);
  if (handing) {
    params.Text(leases_.owner());
  } else {
    params.Null();
  }
  params.TextArray(statuses).RealArray(accruals).IntArray(rulesUpTo);
  return params;
}

std::size_t GroupWriter::weightOf(const Pending& p) {
  return p.goods.size() + p.order.Order.size();
}

void GroupWriter::raiseStaleUpTo(std::int64_t seen) {
  // Two inserts may settle at once: the highest stands.
  std::int64_t known = staleUpTo_.load(std::memory_order_relaxed);
  while (seen > known &&
         !staleUpTo_.compare_exchange_weak(known, seen, std::memory_order_relaxed)) {
  }
}

bool GroupWriter::anyWaiting(pg::Reply& r) {
  if (r.ok()) r.err = r.rows.Expect({pg::Column::Bytea, pg::Column::Bigint, pg::Column::Bool});
  bool waiting = false;
  for (int i = 0; r.ok() && i < r.rows.size(); ++i) waiting = waiting || r.rows.Bool(i, 2);
  return waiting;
}

std::vector<std::int64_t> GroupWriter::settle(std::vector<std::shared_ptr<Pending>>& group,
                                              const pg::Reply& r, bool handing) {
  groupSizes_.Observe(static_cast<double>(group.size()));
  std::vector<Claim> inserted;
  bool waiting = false;  // some orders inserted wait for a calculator
  if (r.ok()) {
    const auto now = Clock::now();
    // A row returned per number inserted, each taken by the first
    // registration of its number: sorted, to be found by halving.
    struct Row {
      std::string_view number;
      std::int64_t id;
      bool waiting;
      bool taken = false;
    };
    std::vector<Row> kept;
    kept.reserve(static_cast<std::size_t>(r.rows.size()));
    for (int i = 0; i < r.rows.size(); ++i) {
      kept.push_back(Row{r.rows.Bytes(i, 0), r.rows.Int(i, 1), r.rows.Bool(i, 2)});
    }
    std::sort(kept.begin(), kept.end(),
              [](const Row& a, const Row& b) { return a.number < b.number; });
    for (auto& p : group) {
      auto it = std::lower_bound(
          kept.begin(), kept.end(), std::string_view(p->order.Order),
          [](const Row& row, std::string_view number) { return row.number < number; });
      if (it == kept.end() || it->number != p->order.Order || it->taken) {
        p->err = errs::Error::Wrap("order already registered: ", ErrConflict);
        continue;
      }
      it->taken = true;
      if (it->waiting) {
        waiting = true;
        // Calculated from a cache that lacked newer rules.
        if (!p->status.empty()) raiseStaleUpTo(p->rulesUpTo);
        if (handing) inserted.push_back(Claim{std::move(p->order), 0, it->id, now});
      } else {
        figures_.Final(p->status, now);  // final as it was answered
      }
    }
  } else {
    const errs::Error err = pg::Refused("register orders", r);
    for (auto& p : group) p->err = err;
  }
  if (!handing) {
    if (waiting) signal_.Want();
    return {};
  }
  const bool handed = !inserted.empty();
  std::vector<std::int64_t> left;
  for (const Claim& c : hand_.Deliver(std::move(inserted), group.size())) left.push_back(c.id);
  if (!left.empty()) {
    // The calculator stopped while they were being inserted: they go to
    // whoever claims them, at once rather than when their lease runs out.
    signal_.Want();
  } else if (handed) {
    signal_.Wake();
  }
  return left;
}

boost::asio::awaitable<errs::Error> GroupWriter::registerHere(ThreadGroup& g,
                                                              std::shared_ptr<Pending> p,
                                                              const context::Context* ctx) {
  {
    // While inserts stall, registrations gather here: past the bound a new
    // one is refused at once, as the database not keeping up.
    locks::MutexLock lock(&sharedMu_);
    if (shared_.size() >= kMostWaiting || sharedWeight_ + weightOf(*p) > waitingBytes_) {
      static const errs::Error tooMany =
          pg::Unavailable("", "too many orders waiting for the database");
      co_return tooMany;
    }
  }
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  p->deadline = Clock::now() + pg::kRequestDeadline;
  p->executor = ex;
  if (ctx) {
    ctx->OnCancel([weak = std::weak_ptr<Pending>(p), ex] {
      boost::asio::post(ex, [weak] {
        if (auto p = weak.lock()) p->cancel.emit(boost::asio::cancellation_type::terminal);
      });
    });
  }
  auto token = boost::asio::bind_cancellation_slot(p->cancel.slot(), boost::asio::use_awaitable);
  const bool committed = co_await boost::asio::async_initiate<decltype(token), void(bool)>(
      [this, &g, &p, &ex](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        p->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Pending>(p)](boost::asio::cancellation_type) {
            if (auto p = weak.lock()) answer(*p, false);
          });
        }
        g.live.push_back(p);
        if (!g.watching) boost::asio::co_spawn(ex, watch(g), boost::asio::detached);
        bool start;
        {
          locks::MutexLock lock(&sharedMu_);
          sharedWeight_ += weightOf(*p);
          shared_.push_back(p);
          start = inFlight_.empty() ||
                  (inFlight_.size() < kMostInFlight && shared_.size() >= kSecondInsertAfter &&
                   std::find(inFlight_.begin(), inFlight_.end(), g.session) == inFlight_.end());
          if (start) inFlight_.push_back(g.session);
        }
        // No insert in flight, or room for a second on another connection:
        // this thread sends the next, over its session.
        if (start) boost::asio::co_spawn(ex, sendGroups(*g.session), boost::asio::detached);
      },
      token);
  if (committed) co_return p->err;
  // The insert, if under way, may still keep it; the client is told the
  // database did not answer in time.
  if (!p->wentAway) {
    static const errs::Error overdue =
        errs::Error::Wrap("no answer within a request's deadline: ", pg::ErrConnection);
    pg::Errors().overdue.Add();
    loop_->health().Failed(p->mark, overdue);
  }
  co_return pg::ErrConnection;
}

void GroupWriter::answer(Pending& p, bool committed) {
  if (p.answered.exchange(true, std::memory_order_acq_rel)) return;
  // Only ever false on the registration's own thread.
  if (!committed && Clock::now() < p.deadline) p.wentAway = true;
  boost::asio::any_completion_handler<void(bool)> handler(std::move(*p.handler));
  p.handler.reset();
  boost::asio::post(p.executor,
                    [h = std::move(handler), committed]() mutable { std::move(h)(committed); });
}

void GroupWriter::answerCommitted(std::vector<std::shared_ptr<Pending>>& group) {
  // One post per thread, not per registration: each post takes the
  // thread's lock and may have to wake it.
  using Handler = boost::asio::any_completion_handler<void(bool)>;
  // A list: its elements never move, and handlers cannot be copied.
  std::list<std::pair<boost::asio::any_io_executor, std::vector<Handler>>> byExecutor;
  for (auto& p : group) {
    if (p->answered.exchange(true, std::memory_order_acq_rel)) continue;
    auto it = std::find_if(byExecutor.begin(), byExecutor.end(),
                           [&](const auto& e) { return e.first == p->executor; });
    if (it == byExecutor.end()) it = byExecutor.emplace(it, p->executor, std::vector<Handler>());
    it->second.emplace_back(std::move(*p->handler));
    p->handler.reset();
  }
  for (auto& [ex, handlers] : byExecutor) {
    boost::asio::post(ex, [handlers = std::move(handlers)]() mutable {
      for (Handler& h : handlers) std::move(h)(true);
    });
  }
}

boost::asio::awaitable<void> GroupWriter::sendGroups(pg::Session& session) {
  // Should the inserts end by an exception, this session is no longer
  // counted in flight, and the next registration starts an insert again.
  try {
    co_await insertGroups(session);
  } catch (...) {
    locks::MutexLock lock(&sharedMu_);
    endInsert(&session);
  }
}

boost::asio::awaitable<void> GroupWriter::insertGroups(pg::Session& session) {
  std::vector<std::shared_ptr<Pending>> group;
  for (;;) {
    group.clear();
    {
      locks::MutexLock lock(&sharedMu_);
      // Nobody waits for these any more: the client went, or gave up.
      std::size_t kept = 0;
      for (auto& p : shared_) {
        if (p->answered.load(std::memory_order_acquire)) {
          sharedWeight_ -= weightOf(*p);
        } else {
          shared_[kept++] = std::move(p);
        }
      }
      shared_.resize(kept);
      // With another insert in flight, a few registrations are left to it,
      // which takes them as its commit ends: a statement and its commit cost
      // the database as much as some twenty rows, and the few would
      // otherwise pay for one of their own.
      if (shared_.size() < kSecondInsertAfter && inFlight_.size() > 1) {
        endInsert(&session);
        break;
      }
      std::size_t weight = 0;
      while (group.size() < shared_.size() && group.size() < kMaxGroup && weight < kMaxGroupBytes) {
        const auto& p = shared_[group.size()];
        weight += weightOf(*p);
        group.push_back(p);
      }
      sharedWeight_ -= weight;
      shared_.erase(shared_.begin(), shared_.begin() + static_cast<std::ptrdiff_t>(group.size()));
      if (group.empty()) {
        endInsert(&session);
        break;
      }
    }
    const bool handing = hand_.Reserve(group.size());
    const pg::Params params = statement(group, handing);
    pg::Reply r = co_await insert(session, params);
    if (anyWaiting(r) && !handing) {
      // Other instances' calculators hear of orders left waiting for them;
      // should this fail they find them by their poll. Sent behind the
      // insert without waiting for its answer.
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, notify(session),
                            boost::asio::detached);
    }
    const std::vector<std::int64_t> left = settle(group, r, handing);
    answerCommitted(group);
    if (!left.empty()) {
      // Should it fail, the orders are free once their leases run out.
      pg::Reply released =
          co_await session.AsyncExec(LeaseQueue::kRelease, leases_.ReleaseParams(left),
                                     Clock::time_point::max(), boost::asio::use_awaitable);
      pg::Note("release orders", released);
    }
  }
}

boost::asio::awaitable<pg::Reply> GroupWriter::insert(pg::Session& session,
                                                      const pg::Params& params) {
  const char* sql = kInsertNew;
  int skipping = skippingGroups_.load(std::memory_order_relaxed);
  while (skipping > 0 && !skippingGroups_.compare_exchange_weak(skipping, skipping - 1,
                                                                std::memory_order_relaxed)) {
  }
  if (skipping > 0) sql = kInsertSkippingKnown;
  pg::Reply r;
  for (int tries = 1;; ++tries) {
    r = co_await session.AsyncExecPrepared(sql, params, Clock::time_point::max(),
                                           boost::asio::use_awaitable);
    if (sql == kInsertNew && r.Is(pg::kUniqueViolation)) {
      // A number in the group is known: nothing of it was kept, and it goes
      // again at once, the known numbers skipped. Not a try.
      skippingGroups_.store(kSkippingGroupsAfterConflict, std::memory_order_relaxed);
      sql = kInsertSkippingKnown;
      --tries;
      continue;
    }
    if (tries >= pg::kMostTries || !pg::Transient(r)) break;
    // Met another transaction at the wrong moment: tried again after a
    // moment's pause.
    pg::Errors().retried.Add();
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    pg::PauseBefore(tries + 1));
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return r;
}

void GroupWriter::endInsert(pg::Session* session) { std::erase(inFlight_, session); }

boost::asio::awaitable<void> GroupWriter::notify(pg::Session& session) {
  pg::Reply told = co_await session.AsyncExec("NOTIFY accrual_orders", pg::Params(),
                                              Clock::time_point::max(), boost::asio::use_awaitable);
  pg::Note("notify calculators", told);
}

boost::asio::awaitable<void> GroupWriter::watch(ThreadGroup& g) {
  g.watching = true;
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (!g.live.empty()) {
    tick.expires_after(std::chrono::milliseconds(50));
    co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto now = Clock::now();
    for (auto& p : g.live) {
      if (now >= p->deadline) answer(*p, false);
    }
    std::erase_if(g.live, [](const std::shared_ptr<Pending>& p) {
      return p->answered.load(std::memory_order_acquire);
    });
  }
  g.watching = false;
}

}  // namespace accrual::orders::postgres
