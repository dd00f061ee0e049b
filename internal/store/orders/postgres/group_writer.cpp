#include "internal/store/orders/postgres/group_writer.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/pkg/pg/errors.h"
#include "internal/pkg/pg/refusal.h"
#include "internal/pkg/pg/waiter.h"
#include "internal/store/orders/errors.h"
#include "internal/store/orders/postgres/order_codec.h"

namespace orders::postgres {
namespace {

using Clock = std::chrono::steady_clock;

// Most registrations, and most bytes of goods, one commit takes.
constexpr std::size_t kMaxGroup = 1000;
constexpr std::size_t kMaxGroupBytes = 32 << 20;

// An order calculated on arrival is stored final, unless a rule was
// registered above those its calculation saw: the rules' highest sequence
// number is read in the insert's own snapshot, which holds every rule whose
// registration was answered before the order arrived. Orders not stored
// final wait as REGISTERED: leased to this instance's calculator as they are
// inserted when $3 names it, or unleased ($3 NULL) for whichever calculator
// claims them. The rows come as arrays, so that the statement's text is the
// same whatever the group's size.
constexpr const char* kInsert =
    "INSERT INTO orders (number, goods, status, accrual, lease_owner, lease_until) "
    "SELECT n, g, CASE WHEN final THEN s ELSE 'REGISTERED' END, "
    "CASE WHEN final THEN a ELSE 0 END, CASE WHEN final THEN NULL ELSE $3::text END, "
    "CASE WHEN final OR $3::text IS NULL THEN NULL ELSE now() + interval '5 seconds' END "
    "FROM (SELECT n, g, s, a, s <> '' AND upto >= (SELECT coalesce(max(seq), 0) FROM rules) "
    "AS final FROM unnest($1::bytea[], $2::bytea[], $4::text[], $5::real[], $6::bigint[]) "
    "AS u(n, g, s, a, upto)) AS v "
    "ON CONFLICT (number_key) DO NOTHING RETURNING number, id, status = 'REGISTERED'";

}  // namespace

struct GroupWriter::Pending {
  explicit Pending(models::Order o) : order(std::move(o)), goods(EncodeGoods(order.Goods)) {}
  models::Order order;
  std::string goods;
  // The final record calculated on arrival (status empty when it was not),
  // and the rules its calculation saw: all up to this sequence number.
  std::string status;
  float accrual = 0;
  std::int64_t rulesUpTo = 0;
  errs::Error err;
};

GroupWriter::GroupWriter(std::shared_ptr<pg::Pool> pool, std::optional<Arrival> arrival, Hand& hand,
                         LeaseQueue& leases, WorkSignal& signal, OrderFigures& figures)
    : pool_(std::move(pool)),
      arrival_(std::move(arrival)),
      hand_(hand),
      leases_(leases),
      signal_(signal),
      figures_(figures),
      groups_(std::make_unique<pg::GroupCommit<Pending>>(
          pg::GroupCommit<Pending>::Bounds{kMaxGroup, kMaxGroupBytes},
          [](const Pending& p) { return p.goods.size() + p.order.Order.size(); },
          [this](std::vector<std::shared_ptr<Pending>>& group) { commit(group); })) {}

boost::asio::awaitable<errs::Error> GroupWriter::Register(const context::Context* ctx,
                                                          models::Order o) {
  const std::uint64_t mark = pool_->health().Mark();
  auto p = std::make_shared<Pending>(std::move(o));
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
  auto done = std::make_shared<pg::Waiter>(co_await boost::asio::this_coro::executor,
                                           Clock::now() + pg::kRequestDeadline);
  if (ctx) ctx->OnCancel([done] { done->Cancel(); });
  if (!co_await groups_->Commit(p, done)) co_return pool_->GaveUp(*done, mark);
  co_return p->err;
}

void GroupWriter::commit(std::vector<std::shared_ptr<Pending>>& group) {
  const bool handing = hand_.Reserve(group.size());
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
    params.Text(leases_.owner());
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
        figures_.Final(p->status, now);  // final as it was answered
      }
      kept.erase(it);
    }
  } else {
    const errs::Error err = pg::Refused("register orders", r);
    for (auto& p : group) p->err = err;
  }
  if (!handing) {
    if (waiting) signal_.Want();
    return;
  }
  const bool handed = !inserted.empty();
  std::vector<Claim> left = hand_.Deliver(std::move(inserted), group.size());
  if (!left.empty()) {
    // The calculator stopped while they were being inserted: they go to
    // whoever claims them, at once rather than when their lease runs out.
    std::vector<std::int64_t> ids;
    for (const Claim& c : left) ids.push_back(c.id);
    leases_.Release(ids);
    signal_.Want();
  } else if (handed) {
    signal_.Wake();
  }
}

}  // namespace orders::postgres
