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
#include <unordered_set>

#include "cmd/accrual/app/errors.h"
#include "cmd/accrual/app/memory_registry.h"
#include "cmd/accrual/app/order_codec.h"
#include "internal/logger/logger.h"
#include "internal/pkg/luhn/luhn.h"
#include "internal/pkg/pg/errors.h"

namespace app {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Most registrations, and most bytes of goods, one commit takes.
constexpr std::size_t kMaxGroup = 1000;
constexpr std::size_t kMaxGroupBytes = 32 << 20;

// A claim lasts this long unless renewed; the calculator renews its claims
// well before that, so only a dead instance's claims run out.
constexpr auto kRenewEvery = std::chrono::seconds(2);
// Without a notification, the calculator looks for work this often.
constexpr int kPollMillis = 1000;
// Results are written back at least this often while a batch runs.
constexpr auto kFlushEvery = std::chrono::milliseconds(50);
// While orders keep coming, the calculator claims at most this often.
constexpr auto kClaimEvery = std::chrono::milliseconds(10);

// The oldest open orders that nobody holds: waiting ones, and claims whose
// lease has run out (their instance died, or the order waited out a pause
// after a failure). Only the open index is read, in id order; orders held
// under a live lease are few (the batches in hand) and skipped. The claimed
// ids come back as an array so that each is looked up in that index, not
// matched by a hash join over the whole table.
constexpr const char* kClaim =
    "UPDATE orders SET status = 'PROCESSING', lease_owner = $1, "
    "lease_until = now() + interval '5 seconds', updated_at = now() "
    "WHERE open AND id = ANY(ARRAY(SELECT id FROM orders "
    "WHERE open AND (status = 'REGISTERED' OR lease_until < now()) "
    "ORDER BY id LIMIT $2 FOR UPDATE SKIP LOCKED)) "
    "RETURNING id, number, goods, failures";

std::string instanceName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::random_device rd;
  return std::string(host) + "/" + std::to_string(getpid()) + "/" + std::to_string(rd());
}

// '{1,2,3}': an array of ids, as text for a ::bigint[] cast.
std::string idArray(const std::vector<std::int64_t>& ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "}";
}

void forget(std::vector<std::int64_t>& held, std::int64_t id) {
  auto it = std::find(held.begin(), held.end(), id);
  if (it != held.end()) held.erase(it);
}

}  // namespace

struct PostgresRegistry::Pending {
  Pending(models::Order o, asio::any_io_executor ex)
      : order(std::move(o)), goods(EncodeGoods(order.Goods)), done(std::move(ex)) {
    done.expires_at(Clock::time_point::max());
  }
  models::Order order;
  std::string goods;
  errs::Error err;
  // Expires when the commit is through; waited on by the registering
  // coroutine, touched only on its executor.
  asio::steady_timer done;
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

asio::awaitable<errs::Error> PostgresRegistry::Register(models::Order o) {
  auto p = std::make_shared<Pending>(std::move(o), co_await asio::this_coro::executor);
  waiting_.Push(p);
  co_await p->done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return p->err;
}

void PostgresRegistry::commitLoop() {
  std::vector<std::shared_ptr<Pending>> group;
  auto sizeOf = [](const std::shared_ptr<Pending>& p) {
    return p->goods.size() + p->order.Order.size();
  };
  while (waiting_.Take(group, kMaxGroup, kMaxGroupBytes, sizeOf)) {
    commit(group);
    for (auto& p : group) {
      // The registration is handed back whole: its timer must go on its own
      // executor's thread, never here after that executor's context is gone.
      auto ex = p->done.get_executor();
      asio::post(ex, [p = std::move(p)] { p->done.expires_at(Clock::time_point::min()); });
    }
  }
}

void PostgresRegistry::commit(std::vector<std::shared_ptr<Pending>>& group) {
  std::string sql = "INSERT INTO orders (number, goods) VALUES ";
  pg::Params params;
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i) sql += ", ";
    sql += "($" + std::to_string(2 * i + 1) + ", $" + std::to_string(2 * i + 2) + ")";
    params.Bytes(group[i]->order.Order).Bytes(group[i]->goods);
  }
  sql += " ON CONFLICT (number_hash) DO NOTHING RETURNING number";

  pg::Reply r = pool_->Call([&](pg::Conn& c) {
    pg::Reply inserted = c.Exec(sql.c_str(), params);
    // Other instances' calculators hear of the new orders; should this fail
    // they find them by their poll.
    if (inserted.ok() && !inserted.rows.empty()) c.Exec("NOTIFY accrual_orders");
    return inserted;
  });
  if (!r.ok()) {
    for (auto& p : group) p->err = pg::ForClient(r.err);
    return;
  }
  std::unordered_multiset<std::string_view> kept;
  for (int i = 0; i < r.rows.size(); ++i) kept.insert(r.rows.Bytes(i, 0));
  // Of two registrations of one number in a group, the first was inserted.
  for (auto& p : group) {
    auto it = kept.find(p->order.Order);
    if (it != kept.end()) {
      kept.erase(it);
    } else {
      p->err = errs::Error::Wrap("order already registered: ", ErrConflict);
    }
  }
  if (r.rows.size() > 0) Wake();
}

asio::awaitable<errs::Result<std::optional<models::Accrual>>> PostgresRegistry::Lookup(
    std::string_view number) {
  // Only numbers that pass the check are ever registered: the others need
  // no question to the database.
  if (!luhn::Valid(number)) co_return errs::Result<std::optional<models::Accrual>>{};
  if (auto kept = finals_.Find(number)) {
    co_return errs::Result<std::optional<models::Accrual>>{std::move(kept), {}};
  }

  struct Read {  // named: see Pool::Run
    std::string number;
    errs::Result<std::optional<models::Accrual>> operator()(pg::Conn& c) const {
      pg::Reply r = c.Exec("SELECT status, accrual FROM orders WHERE number_hash = sha256($1)",
                           pg::Params().Bytes(number));
      if (!r.ok()) return {std::nullopt, pg::ForClient(r.err)};
      if (r.rows.empty()) return {};
      return {models::Accrual{number, std::string(r.rows.Bytes(0, 0)), r.rows.Real(0, 1)}, {}};
    }
  };
  Read read{std::string(number)};
  auto found = co_await pool_->Run(read);
  if (!found.err && found.value) finals_.Keep(*found.value);
  co_return found;
}

bool PostgresRegistry::TakeBatch(const context::Context& ctx, std::vector<Claim>& batch) {
  batch.clear();
  for (;;) {
    if (ctx.Cancelled()) {
      (void)flushFinished();
      return false;
    }
    paceClaims();
    if (claim(batch)) {
      // The rules are brought up to date after the claim, so that every rule
      // committed before a claimed order was is applied to it.
      if (!beforeBatch_ || !beforeBatch_()) return true;
      Release(std::move(batch));
      batch.clear();
    }
    waitForWork(ctx);
  }
}

void PostgresRegistry::paceClaims() {
  // While orders keep arriving, each claim would take only the last commit's
  // few: waiting a moment lets them gather, so that the database sees fewer,
  // larger transactions. An idle calculator is woken without delay.
  if (lastClaimed_ == 0 || lastClaimed_ >= kBatchSize) return;
  const auto due = lastClaimAt_ + kClaimEvery;
  if (Clock::now() < due) std::this_thread::sleep_until(due);
}

bool PostgresRegistry::finishStatement(std::string& sql, std::string& ids,
                                       pg::Params& params) const {
  if (finished_.empty()) return false;
  sql =
      "UPDATE orders o SET status = v.status, accrual = v.accrual, lease_owner = NULL, "
      "lease_until = NULL, updated_at = now() FROM (VALUES ";
  params.Text(owner_);
  for (std::size_t i = 0; i < finished_.size(); ++i) {
    if (i) sql += ", ";
    std::size_t at = 3 * i + 2;
    sql += "($" + std::to_string(at) + "::bigint, $" + std::to_string(at + 1) + "::text, $" +
           std::to_string(at + 2) + "::real)";
    params.Int(finished_[i].id).Text(finished_[i].status).Real(finished_[i].accrual);
  }
  // The ids once more as an array: a scan that tests every row against it
  // costs the planner far more than looking each up in the open index, which
  // it would otherwise skip for a hash join over the whole table whenever its
  // figures say the table is small (a young, fast-growing one is not).
  std::vector<std::int64_t> finishedIds;
  finishedIds.reserve(finished_.size());
  for (const Finished& f : finished_) finishedIds.push_back(f.id);
  ids = idArray(finishedIds);
  params.Text(ids);
  sql +=
      ") AS v(id, status, accrual) WHERE o.open AND o.id = v.id AND o.lease_owner = $1 "
      "AND o.id = ANY($";
  sql += std::to_string(3 * finished_.size() + 2);
  sql += "::text::bigint[])";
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
  std::string finishSql, finishIds;
  pg::Params finishParams;
  const bool finishing = finishStatement(finishSql, finishIds, finishParams);
  // The last batch's results and the next claim share one transaction: one
  // commit for both.
  errs::Error err = pool_->Call([&](pg::Conn& c) {
    return pg::InTransaction(c, [&](pg::Conn& c) -> errs::Error {
      if (finishing) {
        if (pg::Reply r = c.Exec(finishSql.c_str(), finishParams); !r.ok()) return r.err;
      }
      pg::Reply r =
          c.Exec(kClaim, pg::Params().Text(owner_).Int(static_cast<std::int64_t>(kBatchSize)));
      if (!r.ok()) return r.err;
      for (int i = 0; i < r.rows.size(); ++i) {
        Claim cl;
        cl.id = r.rows.Int(i, 0);
        cl.order.Order = std::string(r.rows.Bytes(i, 1));
        cl.failures = static_cast<unsigned>(r.rows.Int(i, 3));
        if (!DecodeGoods(r.rows.Bytes(i, 2), cl.order.Goods)) corrupt = true;
        claimed.push_back(std::move(cl));
      }
      // RETURNING follows no order: the oldest is calculated first.
      std::sort(claimed.begin(), claimed.end(),
                [](const Claim& a, const Claim& b) { return a.id < b.id; });
      return {};
    });
  });
  forgetFinished();
  if (err) claimed.clear();  // rolled back
  if (corrupt && !err) {
    logger::Log.Error("order with unreadable goods claimed; calculated without them");
  }
  for (const Claim& c : claimed) held_.push_back(c.id);
  lastClaimed_ = claimed.size();
  lastClaimAt_ = leaseRenewed_ = Clock::now();
  batch = std::move(claimed);
  return !batch.empty();
}

void PostgresRegistry::Begin(const Claim&) {
  if (Clock::now() - leaseRenewed_ >= kRenewEvery) renewLeases();
}

void PostgresRegistry::renewLeases() {
  leaseRenewed_ = Clock::now();
  if (held_.empty()) return;
  std::string ids = idArray(held_);
  pool_->Call([&](pg::Conn& c) {
    return c.Exec(
        "UPDATE orders SET lease_until = now() + interval '5 seconds' "
        "WHERE open AND id = ANY($1::text::bigint[]) AND lease_owner = $2",
        pg::Params().Text(ids).Text(owner_));
  });
}

errs::Error PostgresRegistry::Finish(const Claim& c, const models::Accrual& acc) {
  finished_.push_back({c.id, acc.Status, acc.Accrual});
  if (Clock::now() - leaseRenewed_ >= kFlushEvery) (void)flushFinished();
  return {};
}

errs::Error PostgresRegistry::flushFinished() {
  std::string sql, ids;
  pg::Params params;
  if (!finishStatement(sql, ids, params)) return {};
  pg::Reply r = pool_->Call([&](pg::Conn& c) { return c.Exec(sql.c_str(), params); });
  forgetFinished();
  leaseRenewed_ = Clock::now();
  return r.err;
}

void PostgresRegistry::HandBack(Claim c, std::chrono::steady_clock::duration after) {
  forget(held_, c.id);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
  // It stays PROCESSING, unowned, with a lease that runs out when it may be
  // taken again, by any instance.
  pool_->Call([&](pg::Conn& conn) {
    return conn.Exec(
        "UPDATE orders SET failures = $2, lease_owner = NULL, "
        "lease_until = now() + $3 * interval '1 millisecond', updated_at = now() "
        "WHERE open AND id = $1 AND lease_owner = $4",
        pg::Params().Int(c.id).Int(c.failures).Int(millis).Text(owner_));
  });
}

void PostgresRegistry::Release(std::vector<Claim> untouched) {
  (void)flushFinished();
  if (untouched.empty()) return;
  std::vector<std::int64_t> ids;
  for (const Claim& c : untouched) {
    ids.push_back(c.id);
    forget(held_, c.id);
  }
  std::string array = idArray(ids);
  pool_->Call([&](pg::Conn& c) {
    return c.Exec(
        "UPDATE orders SET status = 'REGISTERED', lease_owner = NULL, lease_until = NULL, "
        "updated_at = now() WHERE open AND id = ANY($1::text::bigint[]) AND lease_owner = $2",
        pg::Params().Text(array).Text(owner_));
  });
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
  if (poll(fds, 2, kPollMillis) <= 0) return;
  if (fds[0].revents) {
    std::uint64_t count;
    (void)!read(wakeFd_, &count, sizeof count);
  }
  if (fds[1].revents) {
    if (!PQconsumeInput(listen_.native())) {
      listen_ = pg::Conn();  // reopened before the next wait
      return;
    }
    while (PGnotify* n = PQnotifies(listen_.native())) PQfreemem(n);
  }
}

}  // namespace app
