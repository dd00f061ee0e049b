#include "internal/store/accruals/postgres/store.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <string>
#include <unordered_map>

#include "internal/logger/logger.h"
#include "internal/pkg/pg/errors.h"
#include "internal/pkg/pg/refusal.h"
#include "internal/store/accruals/errors.h"

namespace postgres {

using accruals::Mechanic;

namespace {

// Most rules, and most bytes of match texts, one commit takes.
constexpr std::size_t kMaxGroup = 1000;
constexpr std::size_t kMaxGroupBytes = 32 << 20;

}  // namespace

// A registration waiting for its commit, told when err is final: through
// done, settled on its coroutine's executor, or through ready for a thread.
// A coroutine stops waiting at its request's deadline or when its client
// goes; a registration nobody waits for is left out of a commit not yet
// sent.
struct Store::Pending {
  std::shared_ptr<const Mechanic> rule;
  errs::Error err;
  std::shared_ptr<pg::Waiter> done;
  std::promise<void>* ready = nullptr;
};

Store::Store(std::shared_ptr<pg::Pool> pool)
    : pool_(std::move(pool)), cache_(inmemory::NewStore()) {
  committer_ = std::thread([this] { commitLoop(); });
}

Store::~Store() {
  waiting_.Close();
  committer_.join();
}

errs::Result<std::shared_ptr<Store>> Open(std::shared_ptr<pg::Pool> pool) {
  std::shared_ptr<Store> store(new Store(std::move(pool)));
  if (errs::Error err = store->Refresh()) return {nullptr, err};
  return {store, {}};
}

errs::Result<std::shared_ptr<const Mechanic>> Store::MatchMechanic(const context::Context& ctx,
                                                                   std::string_view description) {
  return cache_->MatchMechanic(ctx, description);
}

namespace {

errs::Error refusal(const std::shared_ptr<const Mechanic>& m) {
  if (!m) return errs::Error::New("nil mechanic given");
  if (errs::Error err = m->Valid()) return errs::Error::Wrap("invalid mechanic given: ", err);
  return {};
}

}  // namespace

errs::Error Store::RegisterMechanic(const context::Context&, std::shared_ptr<const Mechanic> m) {
  if (errs::Error err = refusal(m)) return err;
  std::promise<void> ready;
  auto p = std::make_shared<Pending>(Pending{std::move(m), {}, nullptr, &ready});
  waiting_.Push(p);
  ready.get_future().wait();
  return pg::ForClient(p->err);
}

boost::asio::awaitable<errs::Error> Store::Register(std::shared_ptr<const Mechanic> m) {
  return registerRule(nullptr, std::move(m));
}

boost::asio::awaitable<errs::Error> Store::RegisterMechanicAsync(
    const context::Context& ctx, std::shared_ptr<const Mechanic> m) {
  return registerRule(&ctx, std::move(m));
}

boost::asio::awaitable<errs::Error> Store::registerRule(const context::Context* ctx,
                                                        std::shared_ptr<const Mechanic> m) {
  if (errs::Error err = refusal(m)) co_return err;
  const std::uint64_t mark = pool_->health().Mark();
  auto p = std::make_shared<Pending>(Pending{std::move(m), {}, nullptr, nullptr});
  // The coroutine's own reference: the committer gives up p's once it has
  // settled it.
  const auto done = std::make_shared<pg::Waiter>(co_await boost::asio::this_coro::executor,
                                                 pg::Waiter::Clock::now() + pg::kRequestDeadline);
  p->done = done;
  waiting_.Push(p);
  if (ctx) ctx->OnCancel([done] { done->Cancel(); });
  if (!co_await done->Wait()) co_return pool_->GaveUp(*done, mark);
  co_return pg::ForClient(p->err);
}

errs::Error Store::Refresh() {
  return pool_->Call([this](pg::Conn& c) { return catchUp(c); });
}

void Store::commitLoop() {
  std::vector<std::shared_ptr<Pending>> group;
  auto sizeOf = [](const std::shared_ptr<Pending>& p) { return p->rule->Match.size(); };
  while (waiting_.Take(group, kMaxGroup, kMaxGroupBytes, sizeOf)) {
    // Nobody waits for these any more: the client went, or gave up. Their
    // waiters are let go on their own executor's thread.
    for (auto& p : group) {
      if (!p->done || !p->done->Abandoned()) continue;
      pg::Waiter::Release(std::move(p->done));
      p.reset();
    }
    std::erase(group, nullptr);
    if (group.empty()) continue;
    pool_->Call([this, &group](pg::Conn& c) {
      commit(c, group);
      return 0;
    });
    for (auto& p : group) {
      if (!p->done) {
        p->ready->set_value();
        continue;
      }
      // Settled on its own executor's thread, which reads err after this;
      // no reference to the waiter stays here.
      pg::Waiter::Settle(std::move(p->done));
    }
  }
}

void Store::commit(pg::Conn& c, std::vector<std::shared_ptr<Pending>>& group) {
  std::vector<std::string_view> matches, types;
  std::vector<float> rewards;
  for (const auto& p : group) {
    matches.push_back(p->rule->Match);
    rewards.push_back(p->rule->Reward);
    types.push_back(p->rule->RewardType);
  }
  pg::Params params;
  params.BytesArray(matches).RealArray(rewards).TextArray(types);
  // One statement, committed by the server as it ends: the lock that orders
  // registrations is never held while the server waits for this instance.
  pg::Reply r = pg::Retried([&] {
    return c.Exec(
        "SELECT rule_seq, rule_match FROM register_rules($1::bytea[], $2::real[], $3::text[])",
        params);
  });
  if (!r.ok()) {
    const errs::Error err = pg::Refused("register rules", r);
    for (auto& p : group) p->err = err;
    return;
  }
  std::vector<std::int64_t> kept;
  {
    // Of two rules with one match in a group, the first was inserted.
    std::unordered_multimap<std::string_view, std::int64_t> inserted;
    for (int i = 0; i < r.rows.size(); ++i) inserted.emplace(r.rows.Bytes(i, 1), r.rows.Int(i, 0));
    std::lock_guard lock(catchUpMu_);
    for (auto& p : group) {
      auto it = inserted.find(p->rule->Match);
      if (it == inserted.end()) {
        p->err = errs::Error::Wrap("match already registered: ", accruals::ErrDuplicate);
        continue;
      }
      own_.emplace(it->second, p->rule);
      kept.push_back(it->second);
      inserted.erase(it);
    }
  }
  // Committed, so the rules are registered whatever happens next; should the
  // cache fail to catch up now, the next Refresh brings them in.
  catchUp(c);
  std::lock_guard lock(catchUpMu_);
  for (std::int64_t seq : kept) own_.erase(seq);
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
  cachedUpTo_.store(highest_, std::memory_order_release);
  return {};
}

}  // namespace postgres
