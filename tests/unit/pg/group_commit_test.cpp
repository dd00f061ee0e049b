#include "internal/pkg/pg/group_commit.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace accrual::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Item {
  explicit Item(std::string n, std::size_t w = 1) : name(std::move(n)), weight(w) {}
  std::string name;
  std::size_t weight;
  std::string outcome;  // written by the commit
};

// A committer that records its groups and can be held inside a commit, so
// that the registrations arriving meanwhile gather behind it.
struct Recorder {
  std::mutex mu;
  std::vector<std::vector<std::string>> groups;
  std::promise<void> entered;  // the first commit has begun
  std::shared_future<void> release;

  explicit Recorder(std::shared_future<void> r) : release(std::move(r)) {}

  void Commit(std::vector<std::shared_ptr<Item>>& group) {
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
      release.wait();
    }
  }
  std::vector<std::vector<std::string>> Groups() {
    std::lock_guard lock(mu);
    return groups;
  }
};

// An io_context run by a thread of its own for as long as the test needs.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    thread.join();
  }
};

struct Outcome {
  bool committed;
  std::string seen;
  std::thread::id resumedOn;
};

// Returns once everything posted to loop so far has run: a coroutine spawned
// before has then handed its item over.
void settle(Loop& loop) { asio::post(loop.io, asio::use_future).get(); }

std::future<Outcome> submit(GroupCommit<Item>& gc, Loop& loop, std::shared_ptr<Item> item,
                            std::shared_ptr<Waiter>* kept = nullptr) {
  auto done = std::make_shared<Waiter>(loop.io.get_executor(),
                                       Waiter::Clock::now() + std::chrono::hours(1));
  if (kept) *kept = done;
  auto outcome = asio::co_spawn(
      loop.io,
      [&gc, item, done]() -> asio::awaitable<Outcome> {
        bool ok = co_await gc.Commit(item, done);
        co_return Outcome{ok, item->outcome, std::this_thread::get_id()};
      },
      asio::use_future);
  // The item is handed over as the coroutine first runs.
  settle(loop);
  return outcome;
}

// Whatever arrives while a commit runs goes into the next one, in the order
// it arrived, within the bounds; each waiting coroutine learns its own
// outcome on its own loop's thread.
TEST(GroupCommit, GathersArrivalsBehindACommitInOrderAndWithinBounds) {
  std::promise<void> release;
  Recorder rec(release.get_future().share());
  Loop a, b;
  std::vector<std::future<Outcome>> outcomes;
  std::vector<std::thread::id> threads;
  {
    GroupCommit<Item> gc(
        {3, 10}, [](const Item& i) { return i.weight; },
        [&](std::vector<std::shared_ptr<Item>>& g) { rec.Commit(g); });
    outcomes.push_back(submit(gc, a, std::make_shared<Item>("first")));
    threads.push_back(a.thread.get_id());
    rec.entered.get_future().wait();
    // Held in the first commit: these gather. Four fit the count bound of 3
    // only as 3 + 1; the heavy one starts a group and fills its weight.
    const std::vector<std::pair<std::string, std::size_t>> next = {
        {"n1", 1}, {"n2", 1}, {"n3", 1}, {"n4", 1}, {"heavy", 10}, {"after", 1}};
    for (std::size_t i = 0; i < next.size(); ++i) {
      Loop& loop = i % 2 ? b : a;
      outcomes.push_back(submit(gc, loop, std::make_shared<Item>(next[i].first, next[i].second)));
      threads.push_back(loop.thread.get_id());
    }
    release.set_value();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      Outcome o = outcomes[i].get();
      EXPECT_TRUE(o.committed) << i;
      EXPECT_EQ(o.resumedOn, threads[i]) << i;
    }
  }
  const std::vector<std::vector<std::string>> want = {
      {"first"}, {"n1", "n2", "n3"}, {"n4", "heavy"}, {"after"}};
  EXPECT_EQ(rec.Groups(), want);
}

// A registration whose request stopped waiting before its group was taken is
// left out of the commit, and its coroutine told so; a thread that may block
// waits for its own commit.
TEST(GroupCommit, LeavesOutWhatNobodyWaitsForAndServesBlockingCallers) {
  std::promise<void> release;
  Recorder rec(release.get_future().share());
  Loop loop;
  GroupCommit<Item> gc(
      {100, 100}, [](const Item& i) { return i.weight; },
      [&](std::vector<std::shared_ptr<Item>>& g) { rec.Commit(g); });
  auto first = submit(gc, loop, std::make_shared<Item>("first"));
  rec.entered.get_future().wait();
  std::shared_ptr<Waiter> gone;
  auto given = std::make_shared<Item>("gone");
  auto abandoned = submit(gc, loop, given, &gone);
  auto kept = submit(gc, loop, std::make_shared<Item>("kept"));
  gone->Cancel();
  Outcome out = abandoned.get();
  EXPECT_FALSE(out.committed);
  EXPECT_EQ(out.seen, "");
  release.set_value();
  EXPECT_TRUE(first.get().committed);
  EXPECT_TRUE(kept.get().committed);

  auto blocking = std::make_shared<Item>("blocking");
  gc.CommitAndWait(blocking);
  EXPECT_EQ(blocking->outcome, "committed blocking");
  const std::vector<std::vector<std::string>> want = {{"first"}, {"kept"}, {"blocking"}};
  EXPECT_EQ(rec.Groups(), want);
  EXPECT_EQ(given->outcome, "");
}

}  // namespace
}  // namespace accrual::pg
