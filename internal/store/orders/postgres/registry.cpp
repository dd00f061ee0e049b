#include "internal/store/orders/postgres/registry.h"

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <thread>
#include <utility>

#include "internal/pkg/luhn/luhn.h"
#include "internal/pkg/pg/errors.h"
#include "internal/pkg/pg/refusal.h"

namespace accrual::orders::postgres {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Most orders handed to the calculator from memory and not yet taken: a few
// batches, waited through well inside their lease.
constexpr std::size_t kMaxHand = 4 * kBatchSize;
// A claim lasts this long unless renewed; the calculator renews its claims
// well before that, so only a dead instance's claims run out.
constexpr auto kRenewEvery = std::chrono::seconds(2);
// Results are written back at least this often while a batch runs.
constexpr auto kFlushEvery = std::chrono::milliseconds(50);
// While orders keep coming, the calculator claims at most this often.
constexpr auto kClaimEvery = std::chrono::milliseconds(10);

// Reads an order's record by the key the schema computes from its number.
constexpr const char* kRead =
    "SELECT status, accrual FROM orders WHERE number_key = CASE WHEN length($1) <= 64 "
    "THEN '\\x01'::bytea || $1 ELSE '\\x00'::bytea || sha256($1) END";

// The record of number in r, kRead's answer, or why there is none.
errs::Result<std::optional<models::Accrual>> recordOf(std::string_view number, pg::Reply& r) {
  if (r.ok()) r.err = r.rows.Expect({pg::Column::Text, pg::Column::Real});
  if (!r.ok()) return {std::nullopt, pg::Refused("read an order", r)};
  if (r.rows.empty()) return {};
  return {models::Accrual{std::string(number), std::string(r.rows.Bytes(0, 0)), r.rows.Real(0, 1)},
          {}};
}

// This instance's name on its leases: unique among instances, living or dead.
std::string instanceName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::random_device rd;
  return std::string(host) + "/" + std::to_string(getpid()) + "/" + std::to_string(rd());
}

}  // namespace

Registry::Registry(std::shared_ptr<pg::Loop> loop, Options options)
    : loop_(loop),
      beforeBatch_(std::move(options.beforeBatch)),
      sessions_(std::move(options.sessions)),
      leases_(loop, instanceName()),
      hand_(kMaxHand),
      signal_(*loop),
      writer_(loop, sessions_, std::move(options.arrival), hand_, leases_, signal_, Figures(),
              options.waitingBytes) {}

Registry::~Registry() { loop_->Stop(); }

asio::awaitable<errs::Error> Registry::Register(models::Order o) {
  return writer_.Register(nullptr, std::move(o));
}

asio::awaitable<errs::Error> Registry::RegisterFor(const context::Context& ctx, models::Order o) {
  return writer_.Register(&ctx, std::move(o));
}

asio::awaitable<errs::Result<std::optional<models::Accrual>>> Registry::Lookup(
    std::string_view number) {
  return lookup(nullptr, number);
}

asio::awaitable<errs::Result<std::optional<models::Accrual>>> Registry::LookupFor(
    const context::Context& ctx, std::string_view number) {
  return lookup(&ctx, number);
}

asio::awaitable<errs::Result<std::optional<models::Accrual>>> Registry::lookup(
    const context::Context* ctx, std::string_view number) {
  // Only numbers that pass the check are ever registered: the others need
  // no question to the database.
  if (!luhn::Valid(number)) co_return errs::Result<std::optional<models::Accrual>>{};
  if (auto kept = finals_.Find(number)) {
    co_return errs::Result<std::optional<models::Accrual>>{std::move(kept), {}};
  }

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  pg::Session* session = loop_->SessionHere(sessions_.get(), ex);
  if (!session) {
    // No connection of this thread's own: the look-up goes over the thread
    // of the one it shares, or the database's own thread.
    asio::awaitable<errs::Result<std::optional<models::Accrual>>> there = lookup(ctx, number);
    errs::Result<std::optional<models::Accrual>> refused{{}, pg::ErrConnection};
    co_return co_await loop_->HopToSession(sessions_.get(), ex, there, refused);
  }
  // Over this thread's own connection: the coroutine waits for the answer
  // itself, and stops waiting when its client goes.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  if (ctx) {
    ctx->OnCancel([cancel, ex] {
      asio::post(ex, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    });
  }
  pg::Params params;
  params.Bytes(number);
  pg::Reply r = co_await session->AsyncExecPrepared(
      kRead, params, Clock::now() + pg::kRequestDeadline,
      asio::bind_cancellation_slot(cancel->slot(), asio::use_awaitable));
  // Trouble that ended the wait is the session's to count and log.
  if (r.err.Is(pg::ErrStoppedWaiting)) {
    co_return errs::Result<std::optional<models::Accrual>>{{}, pg::ErrConnection};
  }
  auto found = recordOf(number, r);
  if (!found.err && found.value) finals_.Keep(*found.value);
  co_return found;
}

bool Registry::TakeBatch(const context::Context& ctx, std::vector<Claim>& batch) {
  batch.clear();
  if (!ctx.Cancelled()) hand_.Open();
  for (;;) {
    if (ctx.Cancelled()) {
      leases_.Flush();
      stopHandOff();
      leases_.Confirm();
      return false;
    }
    // Orders waiting in the table are claimed when there is word of them,
    // and at each poll in any case, so that a steady stream of this
    // instance's own orders cannot keep older ones waiting; claims and the
    // hand take turns, so that neither keeps the other waiting either; but
    // orders given back come again first.
    if ((released_ || !(lastBatchClaimed_ && hand_.Size() > 0)) && claimDue()) {
      paceClaims();
      lastClaimed_ = leases_.Claim(batch);
      lastClaimAt_ = Clock::now();
      // A full batch may have left more behind.
      if (lastClaimed_ >= kBatchSize) signal_.Want();
      released_ = false;
    }
    lastBatchClaimed_ = !batch.empty();
    // The last batch's results are written now unless the claim took them.
    if (batch.empty()) {
      hand_.Take(batch, kBatchSize);
      leases_.Hold(batch);
      leases_.Flush();
    }
    if (!batch.empty()) {
      // The rules are brought up to date after the orders were committed, so
      // that every rule committed before an order was is applied to it.
      if (!beforeBatch_ || !beforeBatch_(ctx)) return true;
      Release(std::move(batch));
      batch.clear();
    }
    signal_.Wait(ctx);
  }
}

bool Registry::claimDue() {
  if (signal_.Wanted()) return true;
  return Clock::now() - lastClaimAt_ >= WorkSignal::kPoll;
}

void Registry::paceClaims() {
  // While orders keep arriving, each claim would take only the last commit's
  // few: waiting a moment lets them gather, so that the database sees fewer,
  // larger transactions. An idle calculator is woken without delay.
  if (lastClaimed_ == 0 || lastClaimed_ >= kBatchSize) return;
  const auto due = lastClaimAt_ + kClaimEvery;
  if (Clock::now() < due) std::this_thread::sleep_until(due);
}

void Registry::stopHandOff() {
  // Left for another instance, or for this one after a restart, at once.
  leases_.Release(hand_.Close());
}

void Registry::Begin(const Claim&) {
  if (Clock::now() - leaseRenewed_ < kRenewEvery) return;
  leaseRenewed_ = Clock::now();
  // The orders in hand as well as those taken: a calculator slowed down for
  // long keeps its hand too.
  leases_.Renew(hand_.Ids());
}

errs::Error Registry::Finish(const Claim& c, const models::Accrual& acc) {
  leases_.Finish(c, acc);
  if (Clock::now() - leases_.flushed() >= kFlushEvery) leases_.Flush();
  return {};
}

void Registry::HandBack(Claim c, std::chrono::steady_clock::duration after) {
  leases_.HandBack(c, after);
}

void Registry::Release(std::vector<Claim> untouched) {
  leases_.Flush();
  leases_.Return(untouched);
  leases_.Confirm();
  if (untouched.empty()) return;
  // They come back first, by the next claim.
  released_ = true;
  signal_.Want();
}

std::size_t Registry::Waiting() { return hand_.Size(); }

void Registry::Wake() { signal_.Wake(); }

}  // namespace accrual::orders::postgres
