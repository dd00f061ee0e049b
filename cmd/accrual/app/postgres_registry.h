#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/accrual/app/app.h"
#include "cmd/accrual/app/final_cache.h"
#include "cmd/accrual/app/registry.h"
#include "internal/pkg/groupqueue/group_queue.h"
#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/pg/conn.h"
#include "internal/pkg/pg/pool.h"
#include "internal/store/accruals/postgres/store.h"

namespace app {

// PostgresRegistry keeps the records in the database's orders table, shared
// by every instance on it; the table is also the calculators' work queue.
// Registrations that arrive while a commit is in flight are inserted together
// by the next one. Where the instance calculates orders on arrival, those
// whose rules it has cached are inserted final. While this instance's
// calculator runs, the other orders it registers are inserted already leased
// to it and handed to it from memory, so they need no claim: they go from
// REGISTERED to their final status in one write. Every other order
// (registered while the calculator was not running, or while it had a full
// hand of them, or held by an instance that died) is claimed from the table,
// oldest first, in batches, with a lease renewed while the calculator works;
// a lease that runs out makes the order free to any instance. Registrations
// that are not handed over wake the calculators through LISTEN/NOTIFY, with a
// slow poll behind it should a notification be missed.
class PostgresRegistry : public Registry {
 public:
  // pool runs the work; listen says where the calculator's own connection
  // for notifications goes; beforeBatch runs on the calculator's thread
  // after each claim, before the batch is handed out (bringing the rules up
  // to date); when it fails the batch goes back.
  PostgresRegistry(std::shared_ptr<pg::Pool> pool, pg::Config listen,
                   std::function<errs::Error()> beforeBatch);
  ~PostgresRegistry() override;

  // Arrival lets registrations be calculated as they arrive, from the rules
  // this instance caches, so that orders are stored with their final record
  // and no calculator needs to take them.
  struct Arrival {
    // Every rule up to this sequence number is cached.
    std::function<std::int64_t()> rulesCachedUpTo;
    // The final record of an order from the rules cached, or none when it
    // cannot be calculated now.
    std::function<std::optional<models::Accrual>(const models::Order&)> calculate;
  };
  // Calculates each order on arrival from now on. An order is stored final
  // only when no rule was registered, on any instance, above those its
  // calculation saw; otherwise it waits for a calculator as before. Call
  // before the first Register.
  void CalculateOnArrival(Arrival arrival);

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
  const metrics::Histogram& GroupSizes() const { return groupSizes_; }
  std::uint64_t LeasesTakenOver() const { return takenOver_.Value(); }

 private:
  struct Pending;  // a registration waiting for its commit
  struct Finished {
    std::int64_t id;
    std::string status;
    float accrual;
  };

  // Register and Lookup, giving up once ctx, when given, is cancelled.
  boost::asio::awaitable<errs::Error> registerOrder(const context::Context* ctx, models::Order o);
  boost::asio::awaitable<errs::Result<std::optional<models::Accrual>>> lookup(
      const context::Context* ctx, std::string_view number);

  // Takes the registrations waiting and commits them together, until told
  // to stop. Runs on the committer's thread.
  void commitLoop();
  void commit(std::vector<std::shared_ptr<Pending>>& group);
  // Room in the calculator's hand for count more orders, kept for them; false
  // while the calculator is not running or its hand is full.
  bool reserveHandOff(std::size_t count) EXCLUDES(handMu_);
  // Gives the calculator the orders inserted for it out of the count reserved.
  void handOff(std::vector<Claim> inserted, std::size_t reserved);
  // Makes orders leased to this instance free to any calculator at once.
  void releaseIds(const std::vector<std::int64_t>& ids);

  // Calculator side, on its thread.
  // Writes the results kept so far.
  void flushFinished();
  // The parameters of the statement writing the results kept so far; false
  // when there are none.
  bool finishStatement(pg::Params& params) const;
  void forgetFinished();
  void paceClaims();
  bool claimDue();
  bool claim(std::vector<Claim>& batch);
  bool handWaiting();
  void takeHanded(std::vector<Claim>& batch);
  void stopHandOff();
  void renewLeases();
  void waitForWork(const context::Context& ctx);

  const std::shared_ptr<pg::Pool> pool_;
  const pg::Config listenConfig_;
  const std::function<errs::Error()> beforeBatch_;
  const std::string owner_;  // this instance's name on its leases
  std::optional<Arrival> arrival_;
  // The insert found rules above this many cached: until the cache has more,
  // orders are not calculated on arrival, only to be calculated again.
  std::atomic<std::int64_t> staleUpTo_{-1};
  FinalCache finals_;
  metrics::Histogram groupSizes_{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
  metrics::Counter takenOver_;

  groupqueue::GroupQueue<std::shared_ptr<Pending>> waiting_;  // registrations, until committed
  // One thread commits, so that groups are inserted in the order they
  // arrived: of two registrations of a number the first always wins. While
  // it waits for a commit the next group gathers.
  std::thread committer_;

  int wakeFd_ = -1;  // an eventfd: written by Wake and local registrations

  // Orders inserted leased to this instance, waiting for its calculator.
  locks::Mutex handMu_;
  std::deque<Claim> hand_ GUARDED_BY(handMu_);
  std::size_t handReserved_ GUARDED_BY(handMu_) = 0;  // inserts in flight that will join hand_
  bool handOpen_ GUARDED_BY(handMu_) = false;         // the calculator runs and takes from hand_
  // Set when orders wait in the table that the calculator should claim now
  // rather than at its next poll.
  std::atomic<bool> claimWanted_{true};

  // The calculator's alone.
  pg::Conn listen_;
  std::chrono::steady_clock::time_point nextListenAttempt_{};
  std::vector<Finished> finished_;
  std::vector<std::int64_t> held_;  // ids claimed and not yet finished or handed back
  std::chrono::steady_clock::time_point leaseRenewed_{};
  std::chrono::steady_clock::time_point lastFlush_{};  // results last written
  std::size_t lastClaimed_ = 0;                        // orders the last claim took
  std::chrono::steady_clock::time_point lastClaimAt_{};
  bool lastBatchClaimed_ = false;  // the last batch came by a claim, not by hand
  bool released_ = false;          // orders were given back since the last claim
};

// Calculations on arrival by instance, from the rules that rules caches:
// instance must look rules up in that very cache (or through a store in front
// of it that keeps nothing of its own).
PostgresRegistry::Arrival ArrivalBy(const Instance& instance,
                                    std::shared_ptr<const postgres::Store> rules);

}  // namespace app
