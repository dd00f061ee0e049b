#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/pg/loop.h"
#include "internal/pkg/pg/session.h"
#include "internal/store/orders/postgres/final_cache.h"
#include "internal/store/orders/postgres/group_writer.h"
#include "internal/store/orders/postgres/hand.h"
#include "internal/store/orders/postgres/lease_queue.h"
#include "internal/store/orders/postgres/work_signal.h"
#include "internal/store/orders/registry.h"

namespace accrual::orders::postgres {

// Registry keeps the records in the database's orders table, shared by every
// instance on it; the table is also the calculators' work queue. It is made
// of the group writer, which inserts registrations; the hand, through which
// the orders this instance's calculator will take go to it from memory,
// needing no claim (they go from REGISTERED to their final status in one
// write); the lease queue, from which the calculator claims every other order
// (registered while it was not running or had a full hand, or held by an
// instance that died), oldest first, in batches, under leases it renews; and
// the work signal, which wakes it when orders wait in the table. Look-ups go
// through a cache of final records. Requests speak to the database over
// their I/O thread's session; everything else (the calculator's claims and
// results, notifications, requests from threads without a session) goes over
// the database's own thread, the loop.
class Registry : public orders::Registry {
 public:
  // The registry's parts and where they connect.
  struct Options {
    // Runs on the calculator's thread after each claim, before the batch is
    // handed out (bringing the rules up to date); when it fails the batch
    // goes back. Given the calculator's context, whose cancellation should
    // end it early.
    std::function<errs::Error(const context::Context&)> beforeBatch{};
    // Calculates orders as they arrive, when given.
    std::optional<Arrival> arrival{};
    // The connections of the I/O threads, when given: a request on one of
    // them goes over the session its thread speaks over (see pg::Sessions),
    // one from any other thread over the loop.
    std::shared_ptr<pg::Sessions> sessions{};
    // Most bytes of registrations that may wait for an insert (see
    // GroupWriter).
    std::size_t waitingBytes = GroupWriter::kMostWaitingBytes;
  };
  Registry(std::shared_ptr<pg::Loop> loop, Options options);
  // Stops the loop first: the registry's own coroutines may run there.
  ~Registry() override;

  // A request waits a few seconds for the database at most, and no longer
  // than its client stays; it then fails with pg::ErrConnection.
  boost::asio::awaitable<errs::Error> Register(models::Order o) override;
  boost::asio::awaitable<errs::Result<std::optional<models::Accrual>>> Lookup(
      std::string_view number) override;
  boost::asio::awaitable<errs::Error> RegisterFor(const context::Context& ctx,
                                                  models::Order o) override;
  boost::asio::awaitable<errs::Result<std::optional<models::Accrual>>> LookupFor(
      const context::Context& ctx, std::string_view number) override;

  bool TakeBatch(const context::Context& ctx, std::vector<Claim>& batch) override;
  void Begin(const Claim& c) override;
  errs::Error Finish(const Claim& c, const models::Accrual& acc) override;
  void HandBack(Claim c, std::chrono::steady_clock::duration after) override;
  void Release(std::vector<Claim> untouched) override;
  void Wake() override;
  std::size_t Waiting() override;

  // Figures for the admin listener: the sizes of the groups of registrations
  // committed together, and the orders claimed after another instance's
  // lease on them ran out (it died, or stalled).
  const metrics::Histogram& GroupSizes() const { return writer_.GroupSizes(); }
  std::uint64_t LeasesTakenOver() const { return leases_.TakenOver(); }

 private:
  // Lookup, giving up once ctx, when given, is cancelled.
  boost::asio::awaitable<errs::Result<std::optional<models::Accrual>>> lookup(
      const context::Context* ctx, std::string_view number);

  // Calculator side, on its thread.
  bool claimDue();
  void paceClaims();
  void stopHandOff();

  const std::shared_ptr<pg::Loop> loop_;
  const std::function<errs::Error(const context::Context&)> beforeBatch_;
  const std::shared_ptr<pg::Sessions> sessions_;
  FinalCache finals_;
  LeaseQueue leases_;
  Hand hand_;
  WorkSignal signal_;

  // The calculator's alone.
  std::chrono::steady_clock::time_point leaseRenewed_{};
  std::size_t lastClaimed_ = 0;  // orders the last claim took
  std::chrono::steady_clock::time_point lastClaimAt_{};
  bool lastBatchClaimed_ = false;  // the last batch came by a claim, not by hand
  bool released_ = false;          // orders were given back since the last claim

  // Last: it commits what waits, handing orders to the parts above, before
  // they go.
  GroupWriter writer_;
};

}  // namespace accrual::orders::postgres
