#include "internal/pkg/pg/group_commit.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/pg/errors.h"
#include "internal/pkg/pg/refusal.h"
#include "tests/unit/pg/testdb.h"

namespace accrual::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Item {
  explicit Item(std::string n, std::size_t w = 1) : name(std::move(n)), weight(w) {}
  std::string name;
  std::size_t weight;
  std::string outcome;  // written by the commit
};

// The database's thread as the rule store has it; these commits never use
// its session, so nothing here needs a database.
struct Database {
  std::shared_ptr<Monitor> monitor = std::make_shared<Monitor>();
  Loop loop{pgtest::Unreachable(), monitor};
};

// A committer that records its groups and holds the first one until
// released, so that the registrations arriving meanwhile gather behind it.
// Its commits run on the loop's thread.
struct Recorder {
  explicit Recorder(Loop& l) : loop(l), gate(l.context(), Clock::time_point::max()) {}

  asio::awaitable<void> Commit(std::vector<std::shared_ptr<Item>>& group) {
    std::vector<std::string> names;
    for (auto& item : group) {
      names.push_back(item->name);
      item->outcome = "committed " + item->name;
    }
    bool first;
    {
      std::lock_guard lock(mu);
      first = groups.empty();
      groups.push_back(std::move(names));
    }
    if (first) {
      entered.set_value();
      co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  GroupCommit<Item>::CommitFn Fn() {
    return [this](std::vector<std::shared_ptr<Item>>& g) { return Commit(g); };
  }
  // Lets the first commit end; once it has begun.
  void Release() {
    asio::post(loop.context(), [this] { gate.cancel(); });
  }
  std::vector<std::vector<std::string>> Groups() {
    std::lock_guard lock(mu);
    return groups;
  }

  Loop& loop;
  asio::steady_timer gate;  // on the loop's thread
  std::promise<void> entered;
  std::mutex mu;
  std::vector<std::vector<std::string>> groups;
};

std::size_t weigh(const Item& i) { return i.weight; }

// An I/O thread: an io_context run by a thread of its own for as long as the
// test needs.
struct IoThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    thread.join();
  }
};

struct Outcome {
  errs::Error err;
  std::string seen;
  std::thread::id resumedOn;
};

// Returns once everything posted to io so far has run: a coroutine spawned
// before has then handed its item over.
void settle(IoThread& t) { asio::post(t.io, asio::use_future).get(); }

constexpr auto kFar = std::chrono::hours(1);

std::future<Outcome> submit(GroupCommit<Item>& gc, IoThread& t, std::shared_ptr<Item> item,
                            Clock::time_point deadline = Clock::now() + kFar,
                            std::shared_ptr<asio::cancellation_signal> cancel = nullptr) {
  auto outcome = asio::co_spawn(
      t.io,
      [&gc, item, deadline, cancel]() -> asio::awaitable<Outcome> {
        errs::Error err;
        if (cancel) {
          err = co_await gc.AsyncCommit(
              item, deadline, asio::bind_cancellation_slot(cancel->slot(), asio::use_awaitable));
        } else {
          err = co_await gc.AsyncCommit(item, deadline, asio::use_awaitable);
        }
        co_return Outcome{err, item->outcome, std::this_thread::get_id()};
      },
      asio::use_future);
  // The item is handed over as the coroutine first runs.
  settle(t);
  return outcome;
}

// Whatever arrives while a commit runs goes into the next one, in the order
// it arrived, within the bounds; each waiting coroutine learns its own
// outcome on its own thread.
TEST(GroupCommit, GathersArrivalsBehindACommitInOrderAndWithinBounds) {
  Database db;
  Recorder rec(db.loop);
  IoThread a, b;
  std::vector<std::future<Outcome>> outcomes;
  std::vector<std::thread::id> threads;
  {
    GroupCommit<Item> gc(db.loop, {3, 10}, weigh, rec.Fn());
    outcomes.push_back(submit(gc, a, std::make_shared<Item>("first")));
    threads.push_back(a.thread.get_id());
    rec.entered.get_future().wait();
    // Held in the first commit: these gather. Four fit the count bound of 3
    // only as 3 + 1; the heavy one starts a group and fills its weight.
    const std::vector<std::pair<std::string, std::size_t>> next = {
        {"n1", 1}, {"n2", 1}, {"n3", 1}, {"n4", 1}, {"heavy", 10}, {"after", 1}};
    for (std::size_t i = 0; i < next.size(); ++i) {
      IoThread& t = i % 2 ? b : a;
      outcomes.push_back(submit(gc, t, std::make_shared<Item>(next[i].first, next[i].second)));
      threads.push_back(t.thread.get_id());
    }
    rec.Release();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      Outcome o = outcomes[i].get();
      EXPECT_TRUE(o.err.ok()) << i << ": " << o.err.message();
      EXPECT_EQ(o.seen, "committed " + (i == 0 ? std::string("first") : next[i - 1].first)) << i;
      EXPECT_EQ(o.resumedOn, threads[i]) << i;
    }
  }
  const std::vector<std::vector<std::string>> want = {
      {"first"}, {"n1", "n2", "n3"}, {"n4", "heavy"}, {"after"}};
  EXPECT_EQ(rec.Groups(), want);
}

// A registration whose client went away before its group was taken is left
// out of the commit, and its coroutine told at once that it stopped waiting;
// a thread that may block waits for its own commit.
TEST(GroupCommit, LeavesOutWhatNobodyWaitsForAndServesBlockingCallers) {
  Database db;
  Recorder rec(db.loop);
  IoThread t;
  GroupCommit<Item> gc(db.loop, {100, 100}, weigh, rec.Fn());
  auto first = submit(gc, t, std::make_shared<Item>("first"));
  rec.entered.get_future().wait();
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto given = std::make_shared<Item>("gone");
  auto abandoned = submit(gc, t, given, Clock::now() + kFar, cancel);
  auto kept = submit(gc, t, std::make_shared<Item>("kept"));
  asio::post(t.io, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  Outcome out = abandoned.get();
  EXPECT_TRUE(out.err.Is(ErrStoppedWaiting)) << out.err.message();
  EXPECT_TRUE(out.err.Is(ErrConnection));
  EXPECT_EQ(out.seen, "");
  EXPECT_EQ(out.resumedOn, t.thread.get_id());
  rec.Release();
  EXPECT_TRUE(first.get().err.ok());
  EXPECT_TRUE(kept.get().err.ok());

  auto blocking = std::make_shared<Item>("blocking");
  EXPECT_TRUE(gc.CommitAndWait(blocking, Clock::now() + kFar).ok());
  EXPECT_EQ(blocking->outcome, "committed blocking");
  const std::vector<std::vector<std::string>> want = {{"first"}, {"kept"}, {"blocking"}};
  EXPECT_EQ(rec.Groups(), want);
  EXPECT_EQ(given->outcome, "");
  EXPECT_FALSE(db.monitor->health.Troubled()) << "a client that went is no trouble";
}

// Waiters past their deadline give up, whether their group is out or still
// waiting behind it, coroutines and blocked threads alike: the database is
// in trouble to them, counted as overdue. Those still waiting are left out.
TEST(GroupCommit, WaitersGiveUpAtTheirDeadline) {
  Database db;
  Recorder rec(db.loop);
  IoThread t;
  GroupCommit<Item> gc(db.loop, {100, 100}, weigh, rec.Fn());
  const std::uint64_t overdueBefore = Errors().overdue.Value();
  auto held = std::make_shared<Item>("held");
  auto inFlight = submit(gc, t, held, Clock::now() + 200ms);
  rec.entered.get_future().wait();
  auto late = std::make_shared<Item>("late");
  auto behind = submit(gc, t, late, Clock::now() + 200ms);
  auto patient = submit(gc, t, std::make_shared<Item>("patient"));
  auto blockedLate = std::make_shared<Item>("blocked");
  errs::Error blockedErr = gc.CommitAndWait(blockedLate, Clock::now() + 200ms);

  for (auto* f : {&inFlight, &behind}) {
    Outcome o = f->get();
    EXPECT_TRUE(o.err.Is(ErrStoppedWaiting)) << o.err.message();
    EXPECT_EQ(o.resumedOn, t.thread.get_id());
  }
  EXPECT_TRUE(blockedErr.Is(ErrStoppedWaiting)) << blockedErr.message();
  EXPECT_EQ(Errors().overdue.Value() - overdueBefore, 3u);
  EXPECT_TRUE(db.monitor->health.Troubled());

  rec.Release();
  EXPECT_TRUE(patient.get().err.ok());
  const std::vector<std::vector<std::string>> want = {{"held"}, {"patient"}};
  EXPECT_EQ(rec.Groups(), want);
  EXPECT_EQ(held->outcome, "committed held") << "taken before its waiter gave up";
  EXPECT_EQ(late->outcome, "");
  EXPECT_EQ(blockedLate->outcome, "");
}

// The registrations waiting behind a group are bounded by count and by
// weight: beyond either, one fails at once as with the database away, and
// the others go through. One alone is never refused for its weight.
TEST(GroupCommit, RefusesRegistrationsBeyondTheWaitingBounds) {
  struct Case {
    const char* name;
    GroupCommit<Item>::Bounds bounds;
    std::vector<std::size_t> weights;  // of those arriving behind the first
    std::size_t admitted;
  };
  const Case cases[] = {
      {"by count", {100, 100, 2, 100}, {1, 1, 1, 1}, 2},
      {"by weight", {100, 100, 100, 10}, {4, 4, 4, 4}, 2},
      {"one heavier than the bound", {100, 100, 100, 10}, {50}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Database db;
    Recorder rec(db.loop);
    IoThread t;
    GroupCommit<Item> gc(db.loop, c.bounds, weigh, rec.Fn());
    auto first = submit(gc, t, std::make_shared<Item>("first"));
    rec.entered.get_future().wait();
    std::vector<std::future<Outcome>> behind;
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      std::string name(1, 'w');  // by appending: g++ 12 misreads "w" + ... at -O2
      name += std::to_string(i);
      behind.push_back(submit(gc, t, std::make_shared<Item>(name, c.weights[i])));
    }
    // Refused at once, while the first group is still held.
    for (std::size_t i = c.admitted; i < behind.size(); ++i) {
      ASSERT_EQ(behind[i].wait_for(5s), std::future_status::ready) << i;
      Outcome o = behind[i].get();
      EXPECT_TRUE(o.err.Is(ErrConnection)) << i;
      EXPECT_FALSE(o.err.Is(ErrStoppedWaiting)) << i;
    }
    rec.Release();
    EXPECT_TRUE(first.get().err.ok());
    for (std::size_t i = 0; i < c.admitted; ++i) {
      Outcome o = behind[i].get();
      EXPECT_TRUE(o.err.ok()) << i << ": " << o.err.message();
    }
  }
}

// Going away, it lets the group out come back and commits what waits
// behind it.
TEST(GroupCommit, CommitsWhatWaitsWhenItGoes) {
  Database db;
  Recorder rec(db.loop);
  IoThread t;
  auto gc = std::make_unique<GroupCommit<Item>>(db.loop, GroupCommit<Item>::Bounds{100, 100}, weigh,
                                                rec.Fn());
  auto first = submit(*gc, t, std::make_shared<Item>("first"));
  rec.entered.get_future().wait();
  auto waiting = submit(*gc, t, std::make_shared<Item>("waiting"));
  std::thread release([&rec] {
    std::this_thread::sleep_for(100ms);
    rec.Release();
  });
  gc.reset();
  release.join();
  EXPECT_TRUE(first.get().err.ok());
  EXPECT_TRUE(waiting.get().err.ok());
  const std::vector<std::vector<std::string>> want = {{"first"}, {"waiting"}};
  EXPECT_EQ(rec.Groups(), want);
}

}  // namespace
}  // namespace accrual::pg
