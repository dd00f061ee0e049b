#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/accrual/app/final_cache.h"
#include "cmd/accrual/app/registry.h"
#include "internal/pkg/groupqueue/group_queue.h"
#include "internal/pkg/pg/conn.h"
#include "internal/pkg/pg/pool.h"

namespace app {

// PostgresRegistry keeps the records in the database's orders table, shared
// by every instance on it; the table is also the calculators' work queue.
// Registrations that arrive while a commit is in flight are inserted together
// by the next one. The calculator claims the oldest waiting orders in batches
// with a lease that it renews while it works; the claims of an instance that
// died are taken by any instance once their lease runs out. Registrations of
// other instances wake the calculator through LISTEN/NOTIFY, with a slow poll
// behind it should a notification be missed.
class PostgresRegistry : public Registry {
 public:
  // pool runs the work; listen says where the calculator's own connection
  // for notifications goes; beforeBatch runs on the calculator's thread
  // after each claim, before the batch is handed out (bringing the rules up
  // to date); when it fails the batch goes back.
  PostgresRegistry(std::shared_ptr<pg::Pool> pool, pg::Config listen,
                   std::function<errs::Error()> beforeBatch);
  ~PostgresRegistry() override;

  boost::asio::awaitable<errs::Error> Register(models::Order o) override;
  boost::asio::awaitable<errs::Result<std::optional<models::Accrual>>> Lookup(
      std::string_view number) override;

  bool TakeBatch(const context::Context& ctx, std::vector<Claim>& batch) override;
  void Begin(const Claim& c) override;
  errs::Error Finish(const Claim& c, const models::Accrual& acc) override;
  void HandBack(Claim c, std::chrono::steady_clock::duration after) override;
  void Release(std::vector<Claim> untouched) override;
  void Wake() override;

 private:
  struct Pending;  // a registration waiting for its commit
  struct Finished {
    std::int64_t id;
    std::string status;
    float accrual;
  };

  // Takes the registrations waiting and commits them together, until told
  // to stop. Runs on the committer's thread.
  void commitLoop();
  void commit(std::vector<std::shared_ptr<Pending>>& group);

  // Calculator side, on its thread.
  errs::Error flushFinished();
  // The statement writing the results kept so far; false when there are none.
  // The params borrow from ids, which must outlive them.
  bool finishStatement(std::string& sql, std::string& ids, pg::Params& params) const;
  void forgetFinished();
  void paceClaims();
  bool claim(std::vector<Claim>& batch);
  void renewLeases();
  void waitForWork(const context::Context& ctx);

  const std::shared_ptr<pg::Pool> pool_;
  const pg::Config listenConfig_;
  const std::function<errs::Error()> beforeBatch_;
  const std::string owner_;  // this instance's name on its leases
  FinalCache finals_;

  groupqueue::GroupQueue<std::shared_ptr<Pending>> waiting_;  // registrations, until committed
  // One thread commits, so that groups are inserted in the order they
  // arrived: of two registrations of a number the first always wins. While
  // it waits for a commit the next group gathers.
  std::thread committer_;

  int wakeFd_ = -1;  // an eventfd: written by Wake and local registrations

  // The calculator's alone.
  pg::Conn listen_;
  std::chrono::steady_clock::time_point nextListenAttempt_{};
  std::vector<Finished> finished_;
  std::vector<std::int64_t> held_;  // ids claimed and not yet finished or handed back
  std::chrono::steady_clock::time_point leaseRenewed_{};
  std::size_t lastClaimed_ = 0;  // orders the last claim took
  std::chrono::steady_clock::time_point lastClaimAt_{};
};

}  // namespace app
