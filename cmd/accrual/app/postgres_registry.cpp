#include "cmd/accrual/app/postgres_registry.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cmd/accrual/app/errors.h"
#include "cmd/accrual/app/memory_registry.h"
#include "cmd/accrual/app/order_codec.h"
#include "internal/logger/logger.h"
#include "internal/pkg/luhn/luhn.h"
#include "internal/pkg/pg/errors.h"
#include "internal/pkg/pg/refusal.h"

namespace app {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using pg::kRequestDeadline;

// Most registrations, and most bytes of goods, one commit takes.
constexpr std::size_t kMaxGroup = 1000;
constexpr std::size_t kMaxGroupBytes = 32 << 20;
// Most orders handed to the calculator from memory and not yet taken: a few
// batches, waited through well inside their lease.
constexpr std::size_t kMaxHand = 4 * kBatchSize;

// A claim lasts this long unless renewed; the calculator renews its claims
// well before that, so only a dead instance's claims run out.
constexpr auto kRenewEvery = std::chrono::seconds(2);
// Without a notification, the calculator looks for work this often.
constexpr int kPollMillis = 1000;
// Results are written back at least this often while a batch runs.
constexpr auto kFlushEvery = std::chrono::milliseconds(50);
// While orders keep coming, the calculator claims at most this often.
constexpr auto kClaimEvery = std::chrono::milliseconds(10);

// Writes the results of a batch, given as arrays of ids, statuses and
// accruals. The ids are also matched as an array: a scan that tests every row
// against it costs the planner far more than looking each up in the open
// index, which it would otherwise skip for a hash join over the whole table
// whenever its figures say the table is small (a young, fast-growing one is
// not).
constexpr const char* kFinish =
    "UPDATE orders o SET status = v.status, accrual = v.accrual, lease_owner = NULL, "
    "lease_until = NULL, updated_at = now() "
    "FROM unnest($2::bigint[], $3::text[], $4::real[]) AS v(id, status, accrual) "
    "WHERE o.open AND o.id = v.id AND o.lease_owner = $1 AND o.id = ANY($2::bigint[])";

// The oldest open orders that nobody holds: waiting ones never leased, and
// those whose lease has run out (their instance died, or the order waited out
// a pause after a failure). Only the open index is read, in id order; orders
// held under a live lease are few (the batches and hands of the calculators)
// and skipped. The claimed ids come back as an array so that each is looked
// up in that index, not matched by a hash join over the whole table. Each row
// also tells how long ago the order was registered, in milliseconds, and how
// many of those claimed had run out another instance's lease (the same count
// on every row).
constexpr const char* kClaim =
    "WITH picked AS (SELECT id, lease_owner FROM orders "
    "WHERE open AND (lease_until IS NULL OR lease_until < now()) "
    "ORDER BY id LIMIT $2 FOR UPDATE SKIP LOCKED) "
    "UPDATE orders SET status = 'PROCESSING', lease_owner = $1, "
    "lease_until = now() + interval '5 seconds', updated_at = now() "
    "WHERE open AND id = ANY(ARRAY(SELECT id FROM picked)) "
    "RETURNING id, number, goods, failures, "
    "(extract(epoch FROM clock_timestamp() - created_at) * 1000)::bigint, "
    "(SELECT count(*) FROM picked WHERE lease_owner <> $1)";

std::string instanceName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::random_device rd;
  return std::string(host) + "/" + std::to_string(getpid()) + "/" + std::to_string(rd());
}

void forget(std::vector<std::int64_t>& held, std::int64_t id) {
  auto it = std::find(held.begin(), held.end(), id);
  if (it != held.end()) held.erase(it);
}

}  // namespace

struct PostgresRegistry::Pending {
  Pending(models::Order o, const asio::any_io_executor& ex)
      : order(std::move(o)),
        goods(EncodeGoods(order.Goods)),
        done(std::make_shared<pg::Waiter>(ex, Clock::now() + kRequestDeadline)) {}
  models::Order order;
  std::string goods;
  // The final record calculated on arrival (status empty when it was not),
  // and the rules its calculation saw: all up to this sequence number.
  std::string status;
  float accrual = 0;
  std::int64_t rulesUpTo = 0;
  errs::Error err;
  // Settled when the commit is through, on the registering coroutine's
  // executor; abandoned when the request stopped waiting, after which the
  // registration is left out of any commit that has not sent it yet.
  std::shared_ptr<pg::Waiter> done;
};

PostgresRegistry::PostgresRegistry(std::shared_ptr<pg::Pool> pool, pg::Config listen,
                                   std::function<errs::Error()> beforeBatch)
    : pool_(std::move(pool)),
      listenConfig_(std::move(listen)),
      beforeBatch_(std::move(beforeBatch)),
      owner_(instanceName()),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  committer_ = std::thread([this] { commitLoop(); });
}

PostgresRegistry::~PostgresRegistry() {
  waiting_.Close();
  committer_.join();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void PostgresRegistry::CalculateOnArrival(Arrival arrival) { arrival_ = std::move(arrival); }

asio::awaitable<errs::Error> PostgresRegistry::Register(models::Order o) {
  return registerOrder(nullptr, std::move(o));
}

asio::awaitable<errs::Error> PostgresRegistry::RegisterFor(const context::Context& ctx,
                                                           models::Order o) {
  return registerOrder(&ctx, std::move(o));
}

asio::awaitable<errs::Error> PostgresRegistry::registerOrder(const context::Context* ctx,
                                                             models::Order o) {
  const std::uint64_t mark = pool_->health().Mark();
  auto p = std::make_shared<Pending>(std::move(o), co_await asio::this_coro::executor);
  if (arrival_) {
    // The rules cached are read first: the calculation sees at least those.
    p->rulesUpTo = arrival_->rulesCachedUpTo();
    auto acc = p->rulesUpTo > staleUpTo_.load(std::memory_order_relaxed)
                   ? arrival_->calculate(p->order)
                   : std::nullopt;
    if (acc) {
      p->status = std::move(acc->Status);
      p->accrual = acc->Accrual;
    }
  }
  waiting_.Push(p);
  if (ctx) ctx->OnCancel([done = p->done] { done->Cancel(); });
  if (!co_await p->done->Wait()) co_return pool_->GaveUp(*p->done, mark);
  co_return p->err;
}

void PostgresRegistry::commitLoop() {
  std::vector<std::shared_ptr<Pending>> group;
  auto sizeOf = [](const std::shared_ptr<Pending>& p) {
    return p->goods.size() + p->order.Order.size();
  };
  // The registrations of a group, by the executor they wait on.
  std::vector<std::pair<asio::any_io_executor, std::vector<std::shared_ptr<Pending>>>> byExecutor;
  while (waiting_.Take(group, kMaxGroup, kMaxGroupBytes, sizeOf)) {
    // Nobody waits for these any more: the client went, or gave up. They are
    // let go on their own executor's thread, as the others are below.
    for (auto& p : group) {
      if (!p->done->Abandoned()) continue;
      auto ex = p->done->executor();
      asio::post(ex, [p = std::move(p)] {});
    }
    std::erase(group, nullptr);
    if (group.empty()) continue;
    commit(group);
    byExecutor.clear();
    for (auto& p : group) {
      auto ex = p->done->executor();
      auto it = std::find_if(byExecutor.begin(), byExecutor.end(),
                             [&](const auto& e) { return e.first == ex; });
      if (it == byExecutor.end()) it = byExecutor.insert(it, {std::move(ex), {}});
      it->second.push_back(std::move(p));
    }
    // Registrations are handed back whole: their timers must go on their own
    // executor's thread, never here after that executor's context is gone.
    // One post per I/O thread, not per registration: each post takes the
    // thread's lock and may have to wake it.
    for (auto& [ex, waiting] : byExecutor) {
      asio::post(ex, [waiting = std::move(waiting)] {
        for (const auto& p : waiting) p->done->SettleHere();
      });
    }
  }
}

void PostgresRegistry::commit(std::vector<std::shared_ptr<Pending>>& group) {
  // An order calculated on arrival is stored final, unless a rule was
  // registered above those its calculation saw: the rules' highest sequence
  // number is read in the insert's own snapshot, which holds every rule
  // whose registration was answered before the order arrived. Orders not
  // stored final wait as REGISTERED: leased to this instance's calculator as
  // they are inserted when $3 names it, or unleased ($3 NULL) for whichever
  // calculator claims them. The rows come as arrays, so that the
  // statement's text is the same whatever the group's size.
  const bool handing = reserveHandOff(group.size());
  constexpr const char* kInsert =
      "INSERT INTO orders (number, goods, status, accrual, lease_owner, lease_until) "
      "SELECT n, g, CASE WHEN final THEN s ELSE 'REGISTERED' END, "
      "CASE WHEN final THEN a ELSE 0 END, CASE WHEN final THEN NULL ELSE $3::text END, "
      "CASE WHEN final OR $3::text IS NULL THEN NULL ELSE now() + interval '5 seconds' END "
      "FROM (SELECT n, g, s, a, s <> '' AND upto >= (SELECT coalesce(max(seq), 0) FROM rules) "
      "AS final FROM unnest($1::bytea[], $2::bytea[], $4::text[], $5::real[], $6::bigint[]) "
      "AS u(n, g, s, a, upto)) AS v "
      "ON CONFLICT (number_key) DO NOTHING RETURNING number, id, status = 'REGISTERED'";
  // Of two registrations of one number in a group only the first to arrive
  // is sent, so that each row returned belongs to exactly one registration.
  std::vector<const Pending*> rows;
  std::unordered_set<std::string_view> sent;
  for (const auto& p : group) {
    if (sent.insert(p->order.Order).second) rows.push_back(p.get());
  }
  // The rows go in the order of their numbers: an insert locks each number
  // as it comes to it, and two groups that share numbers, on two instances,
  // would otherwise each hold one the other wants (a deadlock, after which
  // the database throws one group away). In one order, one of them waits for
  // the other, which goes on.
  std::sort(rows.begin(), rows.end(),
            [](const Pending* a, const Pending* b) { return a->order.Order < b->order.Order; });
  std::vector<std::string_view> numbers, goods, statuses;
  std::vector<float> accruals;
  std::vector<std::int64_t> rulesUpTo;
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
    params.Text(owner_);
  } else {
    params.Null();
  }
  params.TextArray(statuses).RealArray(accruals).IntArray(rulesUpTo);

  bool waiting = false;  // some orders inserted wait for a calculator
  pg::Reply r = pool_->Call([&](pg::Conn& c) {
    // The insert is a transaction of its own: one that met another at the
    // wrong moment (a serialization failure; a deadlock with work other than
    // a group) is simply tried again.
    pg::Reply inserted = pg::Retried([&] { return c.Exec(kInsert, params); });
    if (inserted.ok()) {
      inserted.err =
          inserted.rows.Expect({pg::Column::Bytea, pg::Column::Bigint, pg::Column::Bool});
    }
    for (int i = 0; inserted.ok() && i < inserted.rows.size(); ++i) {
      waiting = waiting || inserted.rows.Bool(i, 2);
    }
    // Other instances' calculators hear of orders left waiting for them;
    // should this fail they find them by their poll.
    if (!handing && waiting) pg::Note("notify calculators", c.Exec("NOTIFY accrual_orders"));
    return inserted;
  });

  groupSizes_.Observe(static_cast<double>(group.size()));
  std::vector<Claim> inserted;
  if (r.ok()) {
    const auto now = Clock::now();
    struct Row {
      std::int64_t id;
      bool waiting;
    };
    std::unordered_map<std::string_view, Row> kept;
    for (int i = 0; i < r.rows.size(); ++i) {
      kept.emplace(r.rows.Bytes(i, 0), Row{r.rows.Int(i, 1), r.rows.Bool(i, 2)});
    }
    for (auto& p : group) {
      auto it = kept.find(p->order.Order);
      if (it == kept.end()) {
        p->err = errs::Error::Wrap("order already registered: ", ErrConflict);
        continue;
      }
      if (it->second.waiting) {
        // Calculated from a cache that lacked newer rules.
        if (!p->status.empty() && p->rulesUpTo > staleUpTo_.load(std::memory_order_relaxed)) {
          staleUpTo_.store(p->rulesUpTo, std::memory_order_relaxed);
        }
        if (handing) inserted.push_back(Claim{std::move(p->order), 0, it->second.id, now});
      } else {
        Figures().Final(p->status, now);  // final as it was answered
      }
      kept.erase(it);
    }
  } else {
    const errs::Error err = pg::Refused("register orders", r);
    for (auto& p : group) p->err = err;
  }
  if (handing) {
    handOff(std::move(inserted), group.size());
  } else if (waiting) {
    claimWanted_ = true;
    Wake();
  }
}

bool PostgresRegistry::reserveHandOff(std::size_t count) {
  locks::MutexLock lock(&handMu_);
  if (!handOpen_ || hand_.size() + handReserved_ + count > kMaxHand) return false;
  handReserved_ += count;
  return true;
}

void PostgresRegistry::handOff(std::vector<Claim> inserted, std::size_t reserved) {
  const bool waited = !inserted.empty();
  {
    locks::MutexLock lock(&handMu_);
    handReserved_ -= reserved;
    if (handOpen_) {
      for (Claim& c : inserted) hand_.push_back(std::move(c));
      inserted.clear();
    }
  }
  if (!inserted.empty()) {
    // The calculator stopped while they were being inserted: they go to
    // whoever claims them, at once rather than when their lease runs out.
    std::vector<std::int64_t> ids;
    for (const Claim& c : inserted) ids.push_back(c.id);
    releaseIds(ids);
    claimWanted_ = true;
  }
  if (waited) Wake();
}

asio::awaitable<errs::Result<std::optional<models::Accrual>>> PostgresRegistry::Lookup(
    std::string_view number) {
  return lookup(nullptr, number);
}

asio::awaitable<errs::Result<std::optional<models::Accrual>>> PostgresRegistry::LookupFor(
    const context::Context& ctx, std::string_view number) {
  return lookup(&ctx, number);
}

asio::awaitable<errs::Result<std::optional<models::Accrual>>> PostgresRegistry::lookup(
    const context::Context* ctx, std::string_view number) {
  // Only numbers that pass the check are ever registered: the others need
  // no question to the database.
  if (!luhn::Valid(number)) co_return errs::Result<std::optional<models::Accrual>>{};
  if (auto kept = finals_.Find(number)) {
    co_return errs::Result<std::optional<models::Accrual>>{std::move(kept), {}};
  }

  struct Read {  // named: see Pool::Run
    std::string number;
    errs::Result<std::optional<models::Accrual>> operator()(pg::Conn& c) const {
      // The key as the schema computes it.
      pg::Reply r = c.Exec(
          "SELECT status, accrual FROM orders WHERE number_key = CASE WHEN length($1) <= 64 "
          "THEN '\\x01'::bytea || $1 ELSE '\\x00'::bytea || sha256($1) END",
          pg::Params().Bytes(number));
      if (r.ok()) r.err = r.rows.Expect({pg::Column::Text, pg::Column::Real});
      if (!r.ok()) return {std::nullopt, pg::Refused("read an order", r)};
      if (r.rows.empty()) return {};
      return {models::Accrual{number, std::string(r.rows.Bytes(0, 0)), r.rows.Real(0, 1)}, {}};
    }
  };
  Read read{std::string(number)};
  const std::uint64_t mark = pool_->health().Mark();
  auto done = std::make_shared<pg::Waiter>(co_await asio::this_coro::executor,
                                           Clock::now() + kRequestDeadline);
  if (ctx) ctx->OnCancel([done] { done->Cancel(); });
  std::optional<errs::Result<std::optional<models::Accrual>>> found =
      co_await pool_->Await(read, done);
  if (!found)
    co_return errs::Result<std::optional<models::Accrual>>{{}, pool_->GaveUp(*done, mark)};
  if (!found->err && found->value) finals_.Keep(*found->value);
  co_return std::move(*found);
}

bool PostgresRegistry::TakeBatch(const context::Context& ctx, std::vector<Claim>& batch) {
  batch.clear();
  {
    locks::MutexLock lock(&handMu_);
    handOpen_ = !ctx.Cancelled();
  }
  for (;;) {
    if (ctx.Cancelled()) {
      flushFinished();
      stopHandOff();
      return false;
    }
    // Orders waiting in the table are claimed when there is word of them,
    // and at each poll in any case, so that a steady stream of this
    // instance's own orders cannot keep older ones waiting; claims and the
    // hand take turns, so that neither keeps the other waiting either; but
    // orders given back come again first.
    if ((released_ || !(lastBatchClaimed_ && handWaiting())) && claimDue()) {
      paceClaims();
      claim(batch);
      released_ = false;
    }
    lastBatchClaimed_ = !batch.empty();
    // The last batch's results are written now unless the claim took them.
    if (batch.empty()) {
      takeHanded(batch);
      flushFinished();
    }
    if (!batch.empty()) {
      // The rules are brought up to date after the orders were committed, so
      // that every rule committed before an order was is applied to it.
      if (!beforeBatch_ || !beforeBatch_()) return true;
      Release(std::move(batch));
      batch.clear();
    }
    waitForWork(ctx);
  }
}

bool PostgresRegistry::claimDue() {
  if (claimWanted_.exchange(false)) return true;
  return Clock::now() - lastClaimAt_ >= std::chrono::milliseconds(kPollMillis);
}

bool PostgresRegistry::handWaiting() {
  locks::MutexLock lock(&handMu_);
  return !hand_.empty();
}

void PostgresRegistry::takeHanded(std::vector<Claim>& batch) {
  locks::MutexLock lock(&handMu_);
  while (!hand_.empty() && batch.size() < kBatchSize) {
    held_.push_back(hand_.front().id);
    batch.push_back(std::move(hand_.front()));
    hand_.pop_front();
  }
}

void PostgresRegistry::stopHandOff() {
  std::vector<std::int64_t> ids;
  {
    locks::MutexLock lock(&handMu_);
    handOpen_ = false;
    for (const Claim& c : hand_) ids.push_back(c.id);
    hand_.clear();
  }
  // Left for another instance, or for this one after a restart, at once.
  if (!ids.empty()) releaseIds(ids);
}

void PostgresRegistry::paceClaims() {
  // While orders keep arriving, each claim would take only the last commit's
  // few: waiting a moment lets them gather, so that the database sees fewer,
  // larger transactions. An idle calculator is woken without delay.
  if (lastClaimed_ == 0 || lastClaimed_ >= kBatchSize) return;
  const auto due = lastClaimAt_ + kClaimEvery;
  if (Clock::now() < due) std::this_thread::sleep_until(due);
}

bool PostgresRegistry::finishStatement(pg::Params& params) const {
  if (finished_.empty()) return false;
  std::vector<std::int64_t> ids;
  std::vector<std::string_view> statuses;
  std::vector<float> accruals;
  for (const Finished& f : finished_) {
    ids.push_back(f.id);
    statuses.push_back(f.status);
    accruals.push_back(f.accrual);
  }
  params.Text(owner_).IntArray(ids).TextArray(statuses).RealArray(accruals);
  return true;
}

void PostgresRegistry::forgetFinished() {
  // Written or not, these are no longer held: a failed write leaves their
  // leases to run out, and they are calculated again.
  for (const Finished& f : finished_) forget(held_, f.id);
  finished_.clear();
}

bool PostgresRegistry::claim(std::vector<Claim>& batch) {
  std::vector<Claim> claimed;
  bool corrupt = false;
  std::int64_t takenOver = 0;
  pg::Reply failed;  // the statement that failed, for the log
  pg::Params finishParams;
  const bool finishing = finishStatement(finishParams);
  // The last batch's results and the next claim share one transaction: one
  // commit for both.
  errs::Error err = pool_->Call([&](pg::Conn& c) {
    return pg::InTransaction(c, [&](pg::Conn& c) -> errs::Error {
      if (finishing) {
        if (pg::Reply r = c.Exec(kFinish, finishParams); !r.ok()) {
          failed = std::move(r);
          return failed.err;
        }
      }
      pg::Reply r =
          c.Exec(kClaim, pg::Params().Text(owner_).Int(static_cast<std::int64_t>(kBatchSize)));
      if (r.ok()) {
        r.err = r.rows.Expect({pg::Column::Bigint, pg::Column::Bytea, pg::Column::Bytea,
                               pg::Column::Integer, pg::Column::Bigint, pg::Column::Bigint});
      }
      if (!r.ok()) {
        failed = std::move(r);
        return failed.err;
      }
      const auto now = Clock::now();
      for (int i = 0; i < r.rows.size(); ++i) {
        Claim cl;
        cl.id = r.rows.Int(i, 0);
        cl.order.Order = std::string(r.rows.Bytes(i, 1));
        cl.failures = static_cast<unsigned>(r.rows.Int(i, 3));
        cl.accepted = now - std::chrono::milliseconds(r.rows.Int(i, 4));
        if (!DecodeGoods(r.rows.Bytes(i, 2), cl.order.Goods)) corrupt = true;
        claimed.push_back(std::move(cl));
      }
      // RETURNING follows no order: the oldest is calculated first.
      std::sort(claimed.begin(), claimed.end(),
                [](const Claim& a, const Claim& b) { return a.id < b.id; });
      takenOver = r.rows.empty() ? 0 : r.rows.Int(0, 5);
      return {};
    });
  });
  forgetFinished();
  if (err) {
    claimed.clear();  // rolled back; the results written with it run out their leases
    if (failed.err) {
      pg::Note("claim orders", failed);
    } else {
      pg::Note("claim orders", pg::Reply{{}, err, {}});  // the transaction's own BEGIN or COMMIT
    }
  }
  if (!err) takenOver_.Add(static_cast<std::uint64_t>(takenOver));
  if (corrupt && !err) {
    logger::Log.Error("order with unreadable goods claimed; calculated without them");
  }
  for (const Claim& c : claimed) held_.push_back(c.id);
  lastClaimed_ = claimed.size();
  lastClaimAt_ = lastFlush_ = Clock::now();
  // A full batch may have left more behind.
  if (lastClaimed_ >= kBatchSize) claimWanted_ = true;
  batch = std::move(claimed);
  return !batch.empty();
}

void PostgresRegistry::Begin(const Claim&) {
  if (Clock::now() - leaseRenewed_ >= kRenewEvery) renewLeases();
}

void PostgresRegistry::renewLeases() {
  leaseRenewed_ = Clock::now();
  // The orders in hand as well as those taken: a calculator slowed down for
  // long keeps its hand too.
  std::vector<std::int64_t> ids = held_;
  {
    locks::MutexLock lock(&handMu_);
    for (const Claim& c : hand_) ids.push_back(c.id);
  }
  if (ids.empty()) return;
  // Should it fail, the next renewal comes before the leases run out.
  pg::Note("renew leases", pool_->Call([&](pg::Conn& c) {
    return c.Exec(
        "UPDATE orders SET lease_until = now() + interval '5 seconds' "
        "WHERE open AND id = ANY($1::bigint[]) AND lease_owner = $2",
        pg::Params().IntArray(ids).Text(owner_));
  }));
}

errs::Error PostgresRegistry::Finish(const Claim& c, const models::Accrual& acc) {
  finished_.push_back({c.id, acc.Status, acc.Accrual});
  if (Clock::now() - lastFlush_ >= kFlushEvery) flushFinished();
  return {};
}

void PostgresRegistry::flushFinished() {
  pg::Params params;
  if (!finishStatement(params)) return;
  // Results that could not be written are calculated again once their
  // leases run out, here or on another instance.
  pg::Note("write results", pool_->Call([&](pg::Conn& c) { return c.Exec(kFinish, params); }));
  forgetFinished();
  lastFlush_ = Clock::now();
}

void PostgresRegistry::HandBack(Claim c, std::chrono::steady_clock::duration after) {
  forget(held_, c.id);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
  // It is PROCESSING (an order handed over from memory was still REGISTERED),
  // unowned, with a lease that runs out when it may be taken again, by any
  // instance.
  // Should it fail, the order's lease runs out as the pause would have.
  pg::Note("hand an order back", pool_->Call([&](pg::Conn& conn) {
    return conn.Exec(
        "UPDATE orders SET status = 'PROCESSING', failures = $2, lease_owner = NULL, "
        "lease_until = now() + $3 * interval '1 millisecond', updated_at = now() "
        "WHERE open AND id = $1 AND lease_owner = $4",
        pg::Params().Int(c.id).Int(c.failures).Int(millis).Text(owner_));
  }));
}

void PostgresRegistry::Release(std::vector<Claim> untouched) {
  flushFinished();
  if (untouched.empty()) return;
  std::vector<std::int64_t> ids;
  for (const Claim& c : untouched) {
    ids.push_back(c.id);
    forget(held_, c.id);
  }
  releaseIds(ids);
  // They come back first, by the next claim.
  released_ = true;
  claimWanted_ = true;
}

void PostgresRegistry::releaseIds(const std::vector<std::int64_t>& ids) {
  // Should it fail, the orders are free once their leases run out.
  pg::Note("release orders", pool_->Call([&](pg::Conn& c) {
    return c.Exec(
        "UPDATE orders SET status = 'REGISTERED', lease_owner = NULL, lease_until = NULL, "
        "updated_at = now() WHERE open AND id = ANY($1::bigint[]) AND lease_owner = $2",
        pg::Params().IntArray(ids).Text(owner_));
  }));
}

std::size_t PostgresRegistry::Waiting() {
  locks::MutexLock lock(&handMu_);
  return hand_.size();
}

void PostgresRegistry::Wake() {
  std::uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void PostgresRegistry::waitForWork(const context::Context& ctx) {
  if (!listen_.Healthy() && Clock::now() >= nextListenAttempt_) {
    if (listen_.Open(listenConfig_) || !listen_.Exec("LISTEN accrual_orders").ok()) {
      listen_ = pg::Conn();
      nextListenAttempt_ = Clock::now() + std::chrono::seconds(2);
    }
  }
  if (ctx.Cancelled()) return;
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}};
  if (listen_.Healthy()) fds[1].fd = PQsocket(listen_.native());
  const int ready = poll(fds, 2, kPollMillis);
  if (ready == 0) claimWanted_ = true;  // the slow poll
  if (ready <= 0) return;
  if (fds[0].revents) {
    std::uint64_t count;
    (void)!read(wakeFd_, &count, sizeof count);
  }
  if (fds[1].revents) {
    claimWanted_ = true;
    if (!PQconsumeInput(listen_.native())) {
      listen_ = pg::Conn();  // reopened before the next wait
      return;
    }
    while (PGnotify* n = PQnotifies(listen_.native())) PQfreemem(n);
  }
}

PostgresRegistry::Arrival ArrivalBy(const Instance& instance,
                                    std::shared_ptr<const postgres::Store> rules) {
  // The calculation runs on the request's I/O thread, where it costs every
  // other connection of that thread its time: an order whose goods take
  // longer than a moment to look up goes to the calculator's thread. A
  // look-up costs about as much as scanning a few bytes more.
  constexpr std::size_t kArrivalBytes = 64 << 10;
  return {[rules] { return rules->CachedUpTo(); },
          [&instance,
           ctx = context::Context()](const models::Order& o) -> std::optional<models::Accrual> {
            std::size_t bytes = 0;
            for (const models::OrderGood& g : o.Goods) bytes += g.Description.size() + 16;
            if (bytes > kArrivalBytes) return std::nullopt;
            auto [acc, err] = instance.finalAccrual(ctx, o);
            if (err) return std::nullopt;  // left to the calculator, which retries
            return std::move(acc);
          }};
}

}  // namespace app
