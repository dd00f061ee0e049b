#include "internal/store/orders/postgres/lease_queue.h"

#include <algorithm>
#include <utility>

#include "internal/logger/logger.h"
#include "internal/pkg/pg/refusal.h"
#include "internal/store/orders/postgres/order_codec.h"

namespace accrual::orders::postgres {
namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

LeaseQueue::LeaseQueue(std::shared_ptr<pg::Loop> loop, std::string owner)
    : loop_(std::move(loop)), owner_(std::move(owner)) {}

void LeaseQueue::forget(std::int64_t id) {
  auto it = std::find(held_.begin(), held_.end(), id);
  if (it != held_.end()) held_.erase(it);
}

void LeaseQueue::Hold(const std::vector<orders::Claim>& batch) {
  for (const orders::Claim& c : batch) held_.push_back(c.id);
}

bool LeaseQueue::finishStatement(pg::Params& params) const {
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

void LeaseQueue::forgetFinished() {
  // Written or not, these are no longer held: a failed write leaves their
  // leases to run out, and they are calculated again.
  for (const Finished& f : finished_) forget(f.id);
  finished_.clear();
}

std::size_t LeaseQueue::Claim(std::vector<orders::Claim>& batch) {
  // The last batch's results go just ahead of the claim, without waiting for
  // their answer: a transaction of their own, answered in the same round trip.
  Flush();
  std::vector<orders::Claim> claimed;
  bool corrupt = false;
  pg::Reply r = exec(kClaim, pg::Params().Text(owner_).Int(static_cast<std::int64_t>(kBatchSize)));
  if (r.ok()) {
    r.err = r.rows.Expect({pg::Column::Bigint, pg::Column::Bytea, pg::Column::Bytea,
                           pg::Column::Integer, pg::Column::Bigint, pg::Column::Bigint});
  }
  if (!r.ok()) {
    pg::Note("claim orders", r);
    batch.clear();
    return 0;
  }
  const auto now = Clock::now();
  for (int i = 0; i < r.rows.size(); ++i) {
    orders::Claim cl;
    cl.id = r.rows.Int(i, 0);
    cl.order.Order = std::string(r.rows.Bytes(i, 1));
    cl.failures = static_cast<unsigned>(r.rows.Int(i, 3));
    cl.accepted = now - std::chrono::milliseconds(r.rows.Int(i, 4));
    if (!DecodeGoods(r.rows.Bytes(i, 2), cl.order.Goods)) corrupt = true;
    claimed.push_back(std::move(cl));
  }
  // RETURNING follows no order: the oldest is calculated first.
  std::sort(claimed.begin(), claimed.end(),
            [](const orders::Claim& a, const orders::Claim& b) { return a.id < b.id; });
  if (!r.rows.empty()) takenOver_.Add(static_cast<std::uint64_t>(r.rows.Int(0, 5)));
  if (corrupt) logger::Log.Error("order with unreadable goods claimed; calculated without them");
  Hold(claimed);
  batch = std::move(claimed);
  return batch.size();
}

void LeaseQueue::Finish(const orders::Claim& c, const models::Accrual& acc) {
  finished_.push_back({c.id, acc.Status, acc.Accrual});
}

void LeaseQueue::Flush() {
  flushed_ = Clock::now();
  pg::Params params;
  if (!finishStatement(params)) return;
  // Results that could not be written are calculated again once their
  // leases run out, here or on another instance.
  send(kFinish, std::move(params), "write results");
  forgetFinished();
}

void LeaseQueue::Renew(const std::vector<std::int64_t>& also) {
  std::vector<std::int64_t> ids = held_;
  ids.insert(ids.end(), also.begin(), also.end());
  if (ids.empty()) return;
  // Should it fail, the next renewal comes before the leases run out.
  send(
      "UPDATE orders SET lease_until = now() + interval '5 seconds' "
      "WHERE open AND id = ANY($1::bigint[]) AND lease_owner = $2",
      pg::Params().IntArray(ids).Text(owner_), "renew leases");
}

void LeaseQueue::HandBack(const orders::Claim& c, std::chrono::steady_clock::duration after) {
  forget(c.id);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
  // It is PROCESSING (an order handed over from memory was still REGISTERED),
  // unowned, with a lease that runs out when it may be taken again, by any
  // instance. Should the write fail, the order's lease runs out as the pause
  // would have.
  pg::Note("hand an order back",
           exec("UPDATE orders SET status = 'PROCESSING', failures = $2, lease_owner = NULL, "
                "lease_until = now() + $3 * interval '1 millisecond', updated_at = now() "
                "WHERE open AND id = $1 AND lease_owner = $4",
                pg::Params().Int(c.id).Int(c.failures).Int(millis).Text(owner_)));
}

void LeaseQueue::Return(const std::vector<orders::Claim>& untouched) {
  std::vector<std::int64_t> ids;
  for (const orders::Claim& c : untouched) {
    ids.push_back(c.id);
    forget(c.id);
  }
  Release(ids);
}

const char* const LeaseQueue::kRelease =
    "UPDATE orders SET status = 'REGISTERED', lease_owner = NULL, lease_until = NULL, "
    "updated_at = now() WHERE open AND id = ANY($1::bigint[]) AND lease_owner = $2";

pg::Params LeaseQueue::ReleaseParams(const std::vector<std::int64_t>& ids) const {
  pg::Params params;
  params.IntArray(ids).Text(owner_);
  return params;
}

void LeaseQueue::Release(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  // Should it fail, the orders are free once their leases run out.
  pg::Note("release orders", exec(kRelease, ReleaseParams(ids)));
}

void LeaseQueue::Confirm() {
  if (unconfirmed_) pg::Note("write results", exec("SELECT 1", {}));
}

void LeaseQueue::send(const char* sql, pg::Params params, const char* what) {
  loop_->Send(sql, std::move(params), what);
  unconfirmed_ = true;
}

pg::Reply LeaseQueue::exec(const char* sql, pg::Params params) {
  pg::Reply r = loop_->Exec(sql, std::move(params));
  unconfirmed_ = false;
  return r;
}

}  // namespace accrual::orders::postgres
