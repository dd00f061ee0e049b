#include "internal/store/accruals/postgres/store.h"

#include <string>

#include "internal/logger/logger.h"
#include "internal/pkg/pg/errors.h"
#include "internal/store/accruals/errors.h"
#include "internal/store/migrations/locks.h"

namespace postgres {

using accruals::Mechanic;

Store::Store(std::shared_ptr<pg::Pool> pool)
    : pool_(std::move(pool)), cache_(inmemory::NewStore()) {}

errs::Result<std::shared_ptr<Store>> Open(std::shared_ptr<pg::Pool> pool) {
  std::shared_ptr<Store> store(new Store(std::move(pool)));
  if (errs::Error err = store->Refresh()) return {nullptr, err};
  return {store, {}};
}

errs::Result<std::shared_ptr<const Mechanic>> Store::MatchMechanic(const context::Context& ctx,
                                                                   std::string_view description) {
  return cache_->MatchMechanic(ctx, description);
}

errs::Error Store::RegisterMechanic(const context::Context&, std::shared_ptr<const Mechanic> m) {
  return pg::ForClient(pool_->Call([this, &m](pg::Conn& c) { return registerOn(c, m); }));
}

boost::asio::awaitable<errs::Error> Store::Register(std::shared_ptr<const Mechanic> m) {
  auto work = [this, m](pg::Conn& c) { return registerOn(c, m); };  // named: see Pool::Run
  co_return pg::ForClient(co_await pool_->Run(work));
}

boost::asio::awaitable<errs::Error> Store::RegisterMechanicAsync(
    const context::Context&, std::shared_ptr<const Mechanic> m) {
  co_return co_await Register(std::move(m));
}

errs::Error Store::Refresh() {
  return pool_->Call([this](pg::Conn& c) { return catchUp(c); });
}

errs::Error Store::registerOn(pg::Conn& c, const std::shared_ptr<const Mechanic>& m) {
  if (!m) return errs::Error::New("nil mechanic given");
  if (errs::Error err = m->Valid()) return errs::Error::Wrap("invalid mechanic given: ", err);

  std::int64_t seq = 0;
  errs::Error err = pg::InTransaction(c, [&](pg::Conn& c) -> errs::Error {
    // Held to the commit: the next registration takes a higher number and
    // commits after this one.
    if (pg::Reply r = c.Exec("SELECT pg_advisory_xact_lock($1)",
                             pg::Params().Int(migrations::kRegisterRuleLock));
        !r.ok()) {
      return r.err;
    }
    pg::Reply r = c.Exec(
        "INSERT INTO rules (match, reward, reward_type) VALUES ($1, $2, $3) "
        "ON CONFLICT (match_hash) DO NOTHING RETURNING seq",
        pg::Params().Bytes(m->Match).Real(m->Reward).Text(m->RewardType));
    if (!r.ok()) return r.err;
    if (r.rows.empty()) {
      return errs::Error::Wrap("match already registered: ", accruals::ErrDuplicate);
    }
    seq = r.rows.Int(0, 0);
    std::lock_guard lock(catchUpMu_);
    own_.emplace(seq, m);
    return {};
  });
  if (!err) {
    // Committed, so the rule is registered whatever happens next; should the
    // cache fail to catch up now, the next Refresh brings it in.
    catchUp(c);
  }
  if (seq != 0) {
    std::lock_guard lock(catchUpMu_);
    own_.erase(seq);
  }
  return err;
}

errs::Error Store::catchUp(pg::Conn& c) {
  std::lock_guard lock(catchUpMu_);
  pg::Reply r =
      c.Exec("SELECT seq, match, reward, reward_type FROM rules WHERE seq > $1 ORDER BY seq",
             pg::Params().Int(highest_));
  if (!r.ok()) return errs::Error::Wrap("load rules: ", r.err);
  const context::Context ctx;
  for (int i = 0; i < r.rows.size(); ++i) {
    const std::int64_t seq = r.rows.Int(i, 0);
    auto own = own_.find(seq);
    std::shared_ptr<const Mechanic> rule =
        own != own_.end() ? own->second
                          : std::make_shared<const Mechanic>(
                                Mechanic{std::string(r.rows.Bytes(i, 1)), r.rows.Real(i, 2),
                                         std::string(r.rows.Bytes(i, 3))});
    // The table's constraints mirror Valid and its unique key the cache's,
    // so a refusal here means the table was changed behind the service's back.
    if (errs::Error err = cache_->RegisterMechanic(ctx, rule)) {
      logger::Log.Warn("rule left out of the cache",
                       {{"seq", std::to_string(seq)}, {"error", err.message()}});
    }
    highest_ = seq;
  }
  return {};
}

}  // namespace postgres
