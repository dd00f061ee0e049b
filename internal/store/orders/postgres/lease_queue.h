#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/accrual/models/models.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/pg/loop.h"
#include "internal/store/orders/registry.h"

namespace accrual::orders::postgres {

// LeaseQueue is the orders table seen as the calculators' work queue. An
// order is held under a lease that names its instance and runs out unless
// renewed, so that the orders of an instance that died become free to any
// other. This instance's calculator claims the oldest free orders, renews the
// leases of those it holds, writes their results (gathered, and sent ahead of
// the next claim when one comes first), hands back those it could not
// calculate and releases those it never began. Everything goes over the
// database's own thread, pipelined: results and renewals are sent, and their
// failures logged, without the calculator waiting; claims, hand-backs and
// releases wait for their answers, and with them for everything sent before.
// For the calculator's thread only.
class LeaseQueue {
 public:
  // owner is this instance's name on its leases.
  LeaseQueue(std::shared_ptr<pg::Loop> loop, std::string owner);

  const std::string& owner() const { return owner_; }

  // Claims up to kBatchSize of the oldest free orders into batch, oldest
  // first, the results kept so far sent just ahead of it. Returns how many
  // were claimed; none when the database refused.
  std::size_t Claim(std::vector<orders::Claim>& batch);
  // Orders taken from elsewhere (the hand) are held as if claimed.
  void Hold(const std::vector<orders::Claim>& batch);

  // Keeps the result of c to be written with the others.
  void Finish(const orders::Claim& c, const models::Accrual& acc);
  // Sends the results kept so far.
  void Flush();
  // When the results were last sent.
  std::chrono::steady_clock::time_point flushed() const { return flushed_; }

  // Renews the leases of the orders held, and of others given.
  void Renew(const std::vector<std::int64_t>& also);
  // c goes back free, PROCESSING, to be claimed again no sooner than after.
  void HandBack(const orders::Claim& c, std::chrono::steady_clock::duration after);
  // Orders held and never begun go back, REGISTERED, free at once.
  void Return(const std::vector<orders::Claim>& untouched);
  // Orders leased to this instance go back, REGISTERED, free at once.
  void Release(const std::vector<std::int64_t>& ids);
  // Waits until everything sent so far has been answered.
  void Confirm();
  // Release as a statement, for a coroutine sending it over a session of
  // its own: kRelease with ReleaseParams(ids).
  static const char* const kRelease;
  pg::Params ReleaseParams(const std::vector<std::int64_t>& ids) const;

  // Orders claimed after another instance's lease on them ran out.
  std::uint64_t TakenOver() const { return takenOver_.Value(); }

 private:
  struct Finished {
    std::int64_t id;
    std::string status;
    float accrual;
  };
  // The parameters of the statement writing the results kept so far; false
  // when there are none.
  bool finishStatement(pg::Params& params) const;
  // Forgets the results kept, written or not.
  void forgetFinished();
  void forget(std::int64_t id);

  const std::shared_ptr<pg::Loop> loop_;
  const std::string owner_;
  metrics::Counter takenOver_;
  // The calculator's alone.
  std::vector<Finished> finished_;
  std::vector<std::int64_t> held_;  // claimed, and not yet finished, handed back or returned
  std::chrono::steady_clock::time_point flushed_{};
  bool unconfirmed_ = false;  // sent since the last statement waited for

  // Sends without waiting; see pg::Loop::Send.
  void send(const char* sql, pg::Params params, const char* what);
  // Runs and waits, and with it for everything sent before.
  pg::Reply exec(const char* sql, pg::Params params);
};

}  // namespace accrual::orders::postgres
