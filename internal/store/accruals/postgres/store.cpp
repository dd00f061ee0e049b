#include "internal/store/accruals/postgres/store.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <unordered_map>

#include "internal/logger/logger.h"
#include "internal/pkg/pg/errors.h"
#include "internal/pkg/pg/refusal.h"
#include "internal/store/accruals/errors.h"
#include "internal/store/accruals/inmemory/index.h"
#include "internal/store/accruals/inmemory/level_policy.h"

namespace accrual::accruals::postgres {

using accruals::Mechanic;

namespace {

// Rules loaded at start-up from which it pays to make them on two threads.
constexpr std::size_t kParallelRules = 100'000;

// Most rules a load reserves room for in advance; more grow the room as
// they come.
constexpr std::int64_t kMostReserved = 1 << 22;

// Most rules, and most bytes of match texts, one commit takes.
constexpr std::size_t kMaxGroup = 1000;
constexpr std::size_t kMaxGroupBytes = 32 << 20;

}  // namespace

// A registration waiting for its commit; err is its outcome.
struct Store::Pending {
  std::shared_ptr<const Mechanic> rule;
  errs::Error err;
};

// Rows as read: each rule's match text in one buffer shared by all, and the
// rest beside a sort key, so that a million of them sort without following a
// pointer per comparison. Rules are made of them only once sorted, and so lie
// in memory in the order the automata read them.
struct Store::LoadedRows {
  struct Row {
    // The text's first 16 bytes, zero-padded, in their order as numbers:
    // zero-padding keeps the texts' order, so only texts equal so far are
    // compared whole.
    std::uint64_t head[2];
    std::uint64_t offset;
    std::uint32_t length;  // a bytea holds at most a gigabyte
    float reward;
    std::int64_t seq;
    bool points;  // reward_type "pt", else "%"
  };
  std::string texts;
  std::vector<Row> rows;

  // False, keeping nothing, for a reward type neither of the two: such a row
  // could only come from a table changed behind the service's back.
  bool Add(std::int64_t seq, std::string_view match, float reward, std::string_view type) {
    if (type != "%" && type != "pt") return false;
    rows.push_back(Row{{word(match, 0), word(match, 8)},
                       texts.size(),
                       static_cast<std::uint32_t>(match.size()),
                       reward,
                       seq,
                       type == "pt"});
    texts.append(match);
    return true;
  }

  std::string_view Text(const Row& r) const { return {texts.data() + r.offset, r.length}; }

  void Sort() {
    std::sort(rows.begin(), rows.end(), [this](const Row& a, const Row& b) {
      if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
      if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
      return Text(a) < Text(b);
    });
  }

 private:
  // Eight bytes of s from at, big-endian, zeros past its end.
  static std::uint64_t word(std::string_view s, std::size_t at) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      w <<= 8;
      if (at + i < s.size()) w |= static_cast<unsigned char>(s[at + i]);
    }
    return w;
  }
};

namespace {

// Rules, sorted by match text, into automata of type A, each of a weight its
// node numbers can hold.
template <class A>
std::vector<std::shared_ptr<const A>> automata(std::vector<std::shared_ptr<const Mechanic>> rules) {
  std::vector<std::shared_ptr<const A>> out;
  std::vector<std::shared_ptr<const Mechanic>> part;
  std::uint64_t weight = 0;
  for (auto& rule : rules) {
    const std::uint64_t w = rule->Match.size() + 1;
    if (weight + w > inmemory::LevelPolicy::kMaxLevelWeight && !part.empty()) {
      out.push_back(std::make_shared<const A>(std::move(part)));
      part.clear();
      weight = 0;
    }
    weight += w;
    part.push_back(std::move(rule));
  }
  if (!part.empty()) out.push_back(std::make_shared<const A>(std::move(part)));
  return out;
}

}  // namespace

std::shared_ptr<const Store::Loaded> Store::build(LoadedRows& loaded) {
  loaded.Sort();
  // Rules are made in sorted order, in two halves at once when there are
  // many: each thread allocates from an arena of its own, so each half still
  // lies in memory in the order the automata read it.
  const std::size_t n = loaded.rows.size();
  std::vector<std::shared_ptr<const Mechanic>> made(n);
  auto make = [&loaded, &made](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const LoadedRows::Row& row = loaded.rows[i];
      made[i] = std::make_shared<const Mechanic>(
          Mechanic{std::string(loaded.Text(row)), row.reward, row.points ? "pt" : "%"});
    }
  };
  if (n >= kParallelRules) {
    std::thread other(make, n / 2, n);
    make(0, n / 2);
    other.join();
  } else {
    make(0, n);
  }
  std::vector<std::shared_ptr<const Mechanic>> shortTexts, longTexts;
  shortTexts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The table's constraints mirror Valid, so a refusal here means the
    // table was changed behind the service's back.
    if (errs::Error err = made[i]->Valid()) {
      logger::Log.Warn("rule left out of the cache",
                       {{"seq", std::to_string(loaded.rows[i].seq)}, {"error", err.message()}});
      continue;
    }
    (loaded.rows[i].length > inmemory::kLongText ? longTexts : shortTexts)
        .push_back(std::move(made[i]));
  }
  made = {};
  loaded = {};
  auto out = std::make_shared<Loaded>();
  out->shortTexts = automata<inmemory::Matcher>(std::move(shortTexts));
  out->longTexts = automata<inmemory::LongMatcher>(std::move(longTexts));
  return out;
}

Store::Store(std::shared_ptr<pg::Pool> pool, int pageRows)
    : pool_(std::move(pool)),
      pageRows_(std::max(1, pageRows)),
      cache_(inmemory::NewStore()),
      groups_(std::make_unique<pg::GroupCommit<Pending>>(
          pg::GroupCommit<Pending>::Bounds{kMaxGroup, kMaxGroupBytes},
          [](const Pending& p) { return p.rule->Match.size(); },
          [this](std::vector<std::shared_ptr<Pending>>& group) {
            pool_->Call([this, &group](pg::Conn& c) {
              commit(c, group);
              return 0;
            });
          })) {}

Store::~Store() = default;

errs::Result<std::shared_ptr<Store>> Open(std::shared_ptr<pg::Pool> pool, int pageRows) {
  std::shared_ptr<Store> store(new Store(std::move(pool), pageRows));
  const auto start = std::chrono::steady_clock::now();
  Store::Figures figures;
  Store::LoadedRows rows;
  if (errs::Error err =
          store->pool_->Call([&](pg::Conn& c) { return store->catchUp(c, &figures, &rows); })) {
    return {nullptr, err};
  }
  const auto built = std::chrono::steady_clock::now();
  store->loaded_ = Store::build(rows);
  figures.index = std::chrono::steady_clock::now() - built;
  auto ms = [](std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  logger::Log.Debug("rules loaded", {{"rules", std::to_string(figures.rules)},
                                     {"pages", std::to_string(figures.pages)},
                                     {"ms", ms(std::chrono::steady_clock::now() - start)},
                                     {"database_ms", ms(figures.database)},
                                     {"read_ms", ms(figures.read)},
                                     {"index_ms", ms(figures.index)}});
  return {store, {}};
}

errs::Result<std::shared_ptr<const Mechanic>> Store::MatchMechanic(const context::Context& ctx,
                                                                   std::string_view description) {
  if (loaded_) {
    if (std::shared_ptr<const Mechanic> rule = loaded_->Find(description)) return {rule, {}};
  }
  return cache_->MatchMechanic(ctx, description);
}

std::shared_ptr<const Mechanic> Store::Loaded::Find(std::string_view description) const {
  for (const auto& m : shortTexts) {
    if (const auto* rule = m->Find(description)) return *rule;
  }
  // No long text fits in a short description.
  if (description.size() <= inmemory::kLongText) return nullptr;
  for (const auto& m : longTexts) {
    if (const auto* rule = m->Find(description)) return *rule;
  }
  return nullptr;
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
  auto p = std::make_shared<Pending>(Pending{std::move(m), {}});
  groups_->CommitAndWait(p);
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
  auto p = std::make_shared<Pending>(Pending{std::move(m), {}});
  const auto done = std::make_shared<pg::Waiter>(co_await boost::asio::this_coro::executor,
                                                 pg::Waiter::Clock::now() + pg::kRequestDeadline);
  if (ctx) ctx->OnCancel([done] { done->Cancel(); });
  if (!co_await groups_->Commit(p, done)) co_return pool_->GaveUp(*done, mark);
  co_return pg::ForClient(p->err);
}

errs::Error Store::Refresh() {
  return pool_->Call([this](pg::Conn& c) { return catchUp(c); });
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
  if (r.ok()) r.err = r.rows.Expect({pg::Column::Bigint, pg::Column::Bytea});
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
    locks::MutexLock lock(&catchUpMu_);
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
  locks::MutexLock lock(&catchUpMu_);
  for (std::int64_t seq : kept) own_.erase(seq);
}

errs::Error Store::catchUp(pg::Conn& c, Figures* figures, LoadedRows* loaded) {
  using Clock = std::chrono::steady_clock;
  locks::MutexLock lock(&catchUpMu_);
  // Pages by sequence number rather than one answer holding every rule at
  // once. Each page is a statement of its own, so no transaction stays open
  // (and none is ended by the server's idle limit) while a page goes in.
  auto ask = [&](std::int64_t after) {
    c.Send("SELECT seq, match, reward, reward_type FROM rules WHERE seq > $1 ORDER BY seq LIMIT $2",
           pg::Params().Int(after).Int(pageRows_));
  };
  auto take = [&] {
    const Clock::time_point start = Clock::now();
    pg::Reply r = c.Take();
    if (figures) figures->database += Clock::now() - start;
    return r;
  };
  if (loaded) {
    // Room for every rule at once rather than growing, copying and touching
    // fresh memory on the way. Sequence numbers that a refused duplicate
    // used up make this too high: room only, never touched unless used.
    pg::Reply top = c.Exec("SELECT coalesce(max(seq), 0) FROM rules");
    if (!top.ok()) return errs::Error::Wrap("load rules: ", top.err);
    if (errs::Error err = top.rows.Expect({pg::Column::Bigint})) {
      return errs::Error::Wrap("load rules: ", err);
    }
    if (top.rows.size() == 1) {
      loaded->rows.reserve(static_cast<std::size_t>(
          std::clamp<std::int64_t>(top.rows.Int(0, 0) - highest_, 0, kMostReserved)));
    }
  }
  ask(highest_);
  const context::Context ctx;
  for (;;) {
    pg::Reply r = take();
    if (!r.ok()) return errs::Error::Wrap("load rules: ", r.err);
    if (errs::Error err = r.rows.Expect(
            {pg::Column::Bigint, pg::Column::Bytea, pg::Column::Real, pg::Column::Text})) {
      return errs::Error::Wrap("load rules: ", err);
    }
    const int n = r.rows.size();
    // A full page may have more behind it: the server looks for the next
    // page while this one goes into the cache.
    const bool more = n == pageRows_;
    if (more) ask(r.rows.Int(n - 1, 0));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::int64_t seq = r.rows.Int(i, 0);
      highest_ = seq;
      if (loaded) {
        if (!loaded->Add(seq, r.rows.Bytes(i, 1), r.rows.Real(i, 2), r.rows.Bytes(i, 3))) {
          logger::Log.Warn("rule left out of the cache",
                           {{"seq", std::to_string(seq)}, {"error", "bad mechanic reward type"}});
        }
        continue;
      }
      auto own = own_.find(seq);
      std::shared_ptr<const Mechanic> rule =
          own != own_.end() ? own->second
                            : std::make_shared<const Mechanic>(
                                  Mechanic{std::string(r.rows.Bytes(i, 1)), r.rows.Real(i, 2),
                                           std::string(r.rows.Bytes(i, 3))});
      // The table's constraints mirror Valid and its unique key the cache's,
      // so a refusal here means the table was changed behind the service's
      // back.
      if (errs::Error err = cache_->RegisterMechanic(ctx, rule)) {
        logger::Log.Warn("rule left out of the cache",
                         {{"seq", std::to_string(seq)}, {"error", err.message()}});
      }
    }
    // Look-ups may count on every rule up to here at once.
    cachedUpTo_.store(highest_, std::memory_order_release);
    if (figures) {
      figures->read += Clock::now() - start;
      figures->rules += n;
      ++figures->pages;
    }
    if (!more) return {};
  }
}

}  // namespace accrual::accruals::postgres
