#include "internal/store/accruals/postgres/store.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/logger/logger.h"
#include "internal/pkg/pg/errors.h"
#include "internal/pkg/pg/refusal.h"
#include "internal/store/accruals/errors.h"
#include "internal/store/accruals/inmemory/index.h"
#include "internal/store/accruals/inmemory/level_policy.h"

namespace accrual::accruals::postgres {

using accruals::Mechanic;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Rules loaded at start-up from which it pays to make them on two threads.
constexpr std::size_t kParallelRules = 100'000;

// Most rules a load reserves room for in advance; more grow the room as
// they come.
constexpr std::int64_t kMostReserved = 1 << 22;

// Most rules, and most bytes of match texts, one commit takes.
constexpr std::size_t kMaxGroup = 1000;
constexpr std::size_t kMaxGroupBytes = 32 << 20;
// Most registrations, and bytes of their match texts, waiting for a commit
// at once; more fail at once as database trouble.
constexpr std::size_t kMostWaiting = 4096;
constexpr std::size_t kMostWaitingBytes = 64 << 20;

// Callers waiting for the next catch-up at most: the group in flight and
// the calculators' refreshes, and room to spare.
constexpr std::size_t kMostCatchUpsWaiting = 64;
// A Refresh waits this long at most; its catch-up goes on regardless.
constexpr auto kLongestRefresh = std::chrono::seconds(30);
// How often a Refresh looks at whether its caller was cancelled.
constexpr auto kRefreshSlice = std::chrono::milliseconds(50);
// How often a store that goes looks again at whether its refreshes are
// through, should the loop have ended under them.
constexpr auto kIdleCheck = std::chrono::milliseconds(50);

constexpr const char* kPage =
    "SELECT seq, match, reward, reward_type FROM rules WHERE seq > $1 ORDER BY seq LIMIT $2";

errs::Error checkPage(const pg::Reply& r) {
  if (!r.ok()) return errs::Error::Wrap("load rules: ", r.err);
  if (errs::Error err = r.rows.Expect(
          {pg::Column::Bigint, pg::Column::Bytea, pg::Column::Real, pg::Column::Text})) {
    return errs::Error::Wrap("load rules: ", err);
  }
  return {};
}

// A page asked for on the loop's session before the one in hand is read:
// its answer waits here until taken. On the loop's thread only.
class Ahead {
 public:
  void Ask(pg::Session& session, std::int64_t after, int pageRows) {
    auto slot = std::make_shared<Slot>();
    slot_ = slot;
    session.AsyncExec(kPage, pg::Params().Int(after).Int(pageRows),
                      pg::Session::Clock::time_point::max(), [slot](pg::Reply r) {
                        slot->reply = std::move(r);
                        if (!slot->taker) return;
                        asio::any_completion_handler<void()> taker(std::move(*slot->taker));
                        slot->taker.reset();
                        std::move(taker)();
                      });
  }

  // The answer to the last Ask.
  asio::awaitable<pg::Reply> Take() {
    std::shared_ptr<Slot> slot = std::move(slot_);
    if (!slot->reply) {
      // Named, not written inside the co_await: see pg::Loop::Hop.
      auto park = [&slot](auto handler) { slot->taker.emplace(std::move(handler)); };
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park,
                                                                            asio::use_awaitable);
    }
    co_return std::move(*slot->reply);
  }

 private:
  struct Slot {
    std::optional<pg::Reply> reply;
    std::optional<asio::any_completion_handler<void()>> taker;
  };
  std::shared_ptr<Slot> slot_;
};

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

Store::Store(std::shared_ptr<pg::Loop> loop, int pageRows)
    : loop_(std::move(loop)),
      pageRows_(std::max(1, pageRows)),
      cache_(inmemory::NewStore()),
      groups_(std::make_unique<pg::GroupCommit<Pending>>(
          *loop_,
          pg::GroupCommit<Pending>::Bounds{kMaxGroup, kMaxGroupBytes, kMostWaiting,
                                           kMostWaitingBytes},
          [](const Pending& p) { return p.rule->Match.size(); },
          [this](std::vector<std::shared_ptr<Pending>>& group) { return commit(group); })) {}

Store::~Store() {
  // The group in flight, and its catch-up, come back first.
  groups_.reset();
  locks::MutexLock lock(&mu_);
  while (refreshing_ > 0) {
    // A loop that has ended never runs what it was given.
    if (!idle_.WaitUntil(&mu_, Clock::now() + kIdleCheck) && loop_->context().stopped()) break;
  }
}

errs::Result<std::shared_ptr<Store>> Open(const pg::Config& config, std::shared_ptr<pg::Loop> loop,
                                          int pageRows) {
  std::shared_ptr<Store> store(new Store(std::move(loop), pageRows));
  const auto start = Clock::now();
  pg::Conn c;
  if (errs::Error err = c.Open(config)) return {nullptr, err};
  Store::Figures figures;
  Store::LoadedRows rows;
  if (errs::Error err = store->load(c, figures, rows)) return {nullptr, err};
  const auto built = Clock::now();
  store->loaded_ = Store::build(rows);
  figures.index = Clock::now() - built;
  auto ms = [](std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  logger::Log.Debug("rules loaded", {{"rules", std::to_string(figures.rules)},
                                     {"pages", std::to_string(figures.pages)},
                                     {"ms", ms(Clock::now() - start)},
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
  if (errs::Error err = groups_->CommitAndWait(p, Clock::now() + pg::kRequestDeadline)) {
    return pg::ForClient(err);
  }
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
  auto p = std::make_shared<Pending>(Pending{std::move(m), {}});
  // The client's going away ends the wait, told on this coroutine's thread.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  if (ctx) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    ctx->OnCancel([cancel, ex] {
      asio::post(ex, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    });
  }
  const errs::Error err = co_await groups_->AsyncCommit(
      p, Clock::now() + pg::kRequestDeadline,
      asio::bind_cancellation_slot(cancel->slot(), asio::use_awaitable));
  // A wait given up is told to Health, and counted, by the group commit.
  if (err) co_return pg::ForClient(err);
  co_return pg::ForClient(p->err);
}

errs::Error Store::Refresh(const context::Context& ctx) {
  static const errs::Error stopped = pg::Unavailable("", "the service is stopping");
  static const errs::Error slow = pg::Unavailable("", "rules not brought up to date in time");
  if (loop_->context().stopped()) return stopped;
  auto done = std::make_shared<std::promise<errs::Error>>();
  std::future<errs::Error> caughtUp = done->get_future();
  {
    locks::MutexLock lock(&mu_);
    ++refreshing_;
  }
  if (!loop_->Spawn(refresh(done))) {
    locks::MutexLock lock(&mu_);
    --refreshing_;
    idle_.SignalAll();
    return stopped;
  }
  // Looked at in slices, so that a calculator told to stop is not held here
  // past its time to stop by a slow catch-up.
  const auto giveUp = std::chrono::steady_clock::now() + kLongestRefresh;
  while (caughtUp.wait_for(kRefreshSlice) != std::future_status::ready) {
    if (ctx.Cancelled()) return stopped;
    if (std::chrono::steady_clock::now() >= giveUp) return slow;
  }
  return caughtUp.get();
}

boost::asio::awaitable<void> Store::refresh(std::shared_ptr<std::promise<errs::Error>> done) {
  done->set_value(co_await catchUp());
  locks::MutexLock lock(&mu_);
  --refreshing_;
  idle_.SignalAll();
}

boost::asio::awaitable<void> Store::commit(std::vector<std::shared_ptr<Pending>>& group) {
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
  // One that met another transaction at the wrong moment is tried again
  // after a pause that leaves the loop's thread to the rest.
  pg::Reply r;
  for (int tries = 1;; ++tries) {
    r = co_await loop_->session().AsyncExec(
        "SELECT rule_seq, rule_match FROM register_rules($1::bytea[], $2::real[], $3::text[])",
        params, pg::Session::Clock::time_point::max(), asio::use_awaitable);
    if (tries >= pg::kMostTries || !pg::Transient(r)) break;
    pg::Errors().retried.Add();
    asio::steady_timer pause(loop_->context(), pg::PauseBefore(tries + 1));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (r.ok()) r.err = r.rows.Expect({pg::Column::Bigint, pg::Column::Bytea});
  if (!r.ok()) {
    const errs::Error err = pg::Refused("register rules", r);
    for (auto& p : group) p->err = err;
    co_return;
  }
  std::vector<std::int64_t> kept;
  {
    // Of two rules with one match in a group, the first was inserted.
    std::unordered_multimap<std::string_view, std::int64_t> inserted;
    for (int i = 0; i < r.rows.size(); ++i) inserted.emplace(r.rows.Bytes(i, 1), r.rows.Int(i, 0));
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
  (void)co_await catchUp();
  for (std::int64_t seq : kept) own_.erase(seq);
}

boost::asio::awaitable<errs::Error> Store::catchUp() {
  static const errs::Error crowded = pg::Unavailable("", "too many catch-ups waiting");
  if (catchingUp_) {
    if (nextCatchUp_.size() >= kMostCatchUpsWaiting) co_return crowded;
    // Named, not written inside the co_await: see pg::Loop::Hop.
    auto wait = [this](auto handler) { nextCatchUp_.emplace_back(std::move(handler)); };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(errs::Error)>(
        wait, asio::use_awaitable);
  }
  catchingUp_ = true;
  const errs::Error err = co_await readNew();
  // Those that came meanwhile may wait for rules committed after this one
  // began: one more catch-up, begun now, answers them all.
  while (!nextCatchUp_.empty()) {
    std::vector<asio::any_completion_handler<void(errs::Error)>> waiting = std::move(nextCatchUp_);
    nextCatchUp_.clear();
    const errs::Error again = co_await readNew();
    for (auto& h : waiting) {
      asio::post(loop_->context(), [h = std::move(h), again]() mutable { std::move(h)(again); });
    }
  }
  catchingUp_ = false;
  co_return err;
}

boost::asio::awaitable<errs::Error> Store::readNew() {
  pg::Session& session = loop_->session();
  Ahead next;
  next.Ask(session, highest_, pageRows_);
  for (;;) {
    const pg::Reply r = co_await next.Take();
    if (errs::Error err = checkPage(r)) co_return err;
    const int n = r.rows.size();
    // A full page may have more behind it: the server looks for the next
    // page while this one goes into the cache.
    const bool more = n == pageRows_;
    if (more) next.Ask(session, r.rows.Int(n - 1, 0), pageRows_);
    co_await cache(r.rows);
    if (!more) co_return errs::Error{};
  }
}

boost::asio::awaitable<void> Store::cache(const pg::Rows& rows) {
  const context::Context ctx;
  for (int i = 0; i < rows.size(); ++i) {
    const std::int64_t seq = rows.Int(i, 0);
    highest_ = seq;
    auto own = own_.find(seq);
    std::shared_ptr<const Mechanic> rule =
        own != own_.end()
            ? own->second
            : std::make_shared<const Mechanic>(Mechanic{
                  std::string(rows.Bytes(i, 1)), rows.Real(i, 2), std::string(rows.Bytes(i, 3))});
    // A registration that finds the index without room parks this
    // coroutine, never the loop's thread, until the builder makes some. The
    // table's constraints mirror Valid and its unique key the cache's, so a
    // refusal here means the table was changed behind the service's back.
    boost::asio::awaitable<errs::Error> registering = cache_->RegisterMechanicAsync(ctx, rule);
    if (errs::Error err = co_await std::move(registering)) {
      logger::Log.Warn("rule left out of the cache",
                       {{"seq", std::to_string(seq)}, {"error", err.message()}});
    }
  }
  // Look-ups may count on every rule up to here at once.
  cachedUpTo_.store(highest_, std::memory_order_release);
}

errs::Error Store::load(pg::Conn& c, Figures& figures, LoadedRows& loaded) {
  // Pages by sequence number rather than one answer holding every rule at
  // once. Each page is a statement of its own, so no transaction stays open
  // (and none is ended by the server's idle limit) while a page goes in.
  auto ask = [&](std::int64_t after) { c.Send(kPage, pg::Params().Int(after).Int(pageRows_)); };
  auto take = [&] {
    const Clock::time_point start = Clock::now();
    pg::Reply r = c.Take();
    figures.database += Clock::now() - start;
    return r;
  };
  // Room for every rule at once rather than growing, copying and touching
  // fresh memory on the way. Sequence numbers that a refused duplicate used
  // up make this too high: room only, never touched unless used.
  pg::Reply top = c.Exec("SELECT coalesce(max(seq), 0) FROM rules");
  if (!top.ok()) return errs::Error::Wrap("load rules: ", top.err);
  if (errs::Error err = top.rows.Expect({pg::Column::Bigint})) {
    return errs::Error::Wrap("load rules: ", err);
  }
  if (top.rows.size() == 1) {
    loaded.rows.reserve(static_cast<std::size_t>(
        std::clamp<std::int64_t>(top.rows.Int(0, 0) - highest_, 0, kMostReserved)));
  }
  ask(highest_);
  for (;;) {
    const pg::Reply r = take();
    if (errs::Error err = checkPage(r)) return err;
    const int n = r.rows.size();
    const bool more = n == pageRows_;
    if (more) ask(r.rows.Int(n - 1, 0));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::int64_t seq = r.rows.Int(i, 0);
      highest_ = seq;
      if (!loaded.Add(seq, r.rows.Bytes(i, 1), r.rows.Real(i, 2), r.rows.Bytes(i, 3))) {
        logger::Log.Warn("rule left out of the cache",
                         {{"seq", std::to_string(seq)}, {"error", "bad mechanic reward type"}});
      }
    }
    // Set before the store is shared: whoever is given it sees this.
    cachedUpTo_.store(highest_, std::memory_order_release);
    figures.read += Clock::now() - start;
    figures.rules += n;
    ++figures.pages;
    if (!more) return {};
  }
}

}  // namespace accrual::accruals::postgres
