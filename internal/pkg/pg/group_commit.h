#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "internal/pkg/groupqueue/group_queue.h"
#include "internal/pkg/pg/waiter.h"

namespace accrual::pg {

// GroupCommit gathers the registrations that requests hand it and commits
// them in groups, on a thread of its own: whatever arrived while one commit
// ran goes into the next, oldest first, so that a burst costs the database a
// few transactions rather than one each. One thread commits, so groups go in
// the order they arrived. A registration whose request stopped waiting before
// its group was taken is left out. Each request is woken on its own
// executor's thread once its commit is through, with one hand-over per
// executor and group rather than one per registration. Safe for use from any
// thread.
template <typename T>
class GroupCommit {
 public:
  // Most registrations, and most of their weight (sizeOf), one group takes.
  struct Bounds {
    std::size_t count;
    std::size_t weight;
  };
  // commit(group) writes a group and each registration's outcome into it;
  // it runs on the committer's thread.
  GroupCommit(Bounds bounds, std::function<std::size_t(const T&)> sizeOf,
              std::function<void(std::vector<std::shared_ptr<T>>&)> commit)
      : bounds_(bounds), sizeOf_(std::move(sizeOf)), commit_(std::move(commit)) {
    committer_ = std::thread([this] { run(); });
  }
  // Commits what is waiting, then stops the committer.
  ~GroupCommit() {
    queue_.Close();
    committer_.join();
  }
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // From a coroutine on done's executor: item goes into the next group. True
  // once its commit is through and its outcome written into it; false when
  // done gave up first (its deadline, or its Cancel), after which item is
  // committed only if its group was already taken.
  boost::asio::awaitable<bool> Commit(std::shared_ptr<T> item, std::shared_ptr<Waiter> done) {
    queue_.Push(Entry{std::move(item), done, nullptr});
    co_return co_await done->Wait();
  }

  // From a thread that may block: waits for item's commit however long it
  // takes.
  void CommitAndWait(std::shared_ptr<T> item) {
    std::promise<void> committed;
    queue_.Push(Entry{std::move(item), nullptr, &committed});
    committed.get_future().wait();
  }

 private:
  struct Entry {
    std::shared_ptr<T> item;
    std::shared_ptr<Waiter> done;  // a coroutine's wait, or
    std::promise<void>* blocked;   // a blocked thread's
  };

  void run() {
    std::vector<Entry> group;
    std::vector<std::shared_ptr<T>> items;
    auto weigh = [this](const Entry& e) { return sizeOf_(*e.item); };
    // The waiters of a group, by the executor they wait on.
    std::vector<std::pair<boost::asio::any_io_executor, std::vector<std::shared_ptr<Waiter>>>>
        byExecutor;
    while (queue_.Take(group, bounds_.count, bounds_.weight, weigh)) {
      // Nobody waits for these any more: the client went, or gave up. Their
      // waiters are let go on their own executor's thread.
      for (Entry& e : group) {
        if (!e.done || !e.done->Abandoned()) continue;
        Waiter::Release(std::move(e.done));
        e.item.reset();
      }
      std::erase_if(group, [](const Entry& e) { return !e.item; });
      if (group.empty()) continue;
      items.clear();
      for (const Entry& e : group) items.push_back(e.item);
      commit_(items);
      items.clear();
      byExecutor.clear();
      for (Entry& e : group) {
        if (!e.done) {
          e.blocked->set_value();
          continue;
        }
        auto ex = e.done->executor();
        auto it = std::find_if(byExecutor.begin(), byExecutor.end(),
                               [&](const auto& b) { return b.first == ex; });
        if (it == byExecutor.end()) it = byExecutor.insert(it, {std::move(ex), {}});
        it->second.push_back(std::move(e.done));
      }
      // Waiters are settled, and let go, on their own executor's thread:
      // their timers must never go here after that executor's context is
      // gone. One post per executor: each takes the thread's lock and may
      // have to wake it.
      for (auto& [ex, waiters] : byExecutor) {
        boost::asio::post(ex, [waiters = std::move(waiters)] {
          for (const auto& w : waiters) w->SettleHere();
        });
      }
      group.clear();
    }
  }

  const Bounds bounds_;
  const std::function<std::size_t(const T&)> sizeOf_;
  const std::function<void(std::vector<std::shared_ptr<T>>&)> commit_;
  groupqueue::GroupQueue<Entry> queue_;
  std::thread committer_;  // last: it starts once the rest is ready
};

}  // namespace accrual::pg
