#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/pkg/errs/errs.h"
#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/pg/errors.h"
#include "internal/pkg/pg/health.h"
#include "internal/pkg/pg/loop.h"
#include "internal/pkg/pg/refusal.h"

namespace accrual::pg {

// GroupCommit gathers the registrations handed to it from any thread and
// commits them in groups on the Loop's thread, without a thread of its own:
// whatever arrived while one group was being committed goes out as the next,
// oldest first, so that a burst costs the database a few statements rather
// than one each. One group is in flight at a time, so groups go in the order
// they arrived. A registration whose waiter gave up (its deadline, or its
// client went away) before its group was taken is left out. Each coroutine
// is resumed on its own executor once its group is through, with one post
// per executor and group rather than one per registration. Every wait is
// bounded: a group by count and weight, the registrations waiting by count
// and weight (beyond which one fails at once, as with the database away),
// and each waiter by its deadline. Safe for use from any thread but the
// loop's.
template <typename T>
class GroupCommit {
 public:
  using Clock = std::chrono::steady_clock;

  // Most registrations, and most of their weight (sizeOf), one group takes,
  // and that may wait for a group at once.
  struct Bounds {
    std::size_t count;
    std::size_t weight;
    std::size_t waitingCount = 4096;
    std::size_t waitingWeight = std::size_t{64} << 20;
  };

  // commit(group) writes a group, and each registration's outcome into it;
  // a coroutine run on loop's thread (over loop.session()), never two at
  // once. It must not throw: should it, the group fails as database trouble.
  using CommitFn = std::function<boost::asio::awaitable<void>(std::vector<std::shared_ptr<T>>&)>;

  // Trouble (a waiter's deadline passed) is told to loop's Health. loop
  // must outlive this.
  GroupCommit(Loop& loop, Bounds bounds, std::function<std::size_t(const T&)> sizeOf,
              CommitFn commit)
      : loop_(loop),
        health_(loop.health()),
        bounds_(bounds),
        sizeOf_(std::move(sizeOf)),
        commit_(std::move(commit)) {}

  // Refuses registrations from now on, commits those waiting and returns
  // once the group in flight is through (each statement is bounded by the
  // session's limits), or at once with the loop stopped: then those still
  // waiting fail. Never on the loop's thread.
  ~GroupCommit() EXCLUDES(mu_) {
    std::deque<std::shared_ptr<Waiting>> left;
    {
      locks::MutexLock lock(&mu_);
      stopping_ = true;
      while (inFlight_) {
        // A loop that has ended never runs the group it was given.
        if (!idle_.WaitUntil(&mu_, Clock::now() + kTick) && loop_.context().stopped()) break;
      }
      left = std::move(waiting_);
      waiting_.clear();
    }
    for (auto& w : left) {
      if (w->Claim()) finish(std::move(w), stopped());
    }
  }
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // From a coroutine (or any initiator whose handler's executor is its
  // own): item goes into the next group; completes on the handler's
  // associated executor with success once its group is through and its
  // outcome written into it. Otherwise with an error wrapping ErrConnection:
  // ErrStoppedWaiting at deadline (counted overdue and told to Health) or on
  // the handler's cancellation slot, after which item is committed only if
  // its group was already taken; at once with too much waiting already.
  template <typename Token>
  auto AsyncCommit(std::shared_ptr<T> item, Clock::time_point deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(errs::Error)>(
        [this, deadline](auto handler, std::shared_ptr<T> given) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          start(std::move(given), deadline, std::move(ex),
                boost::asio::any_completion_handler<void(errs::Error)>(std::move(handler)));
        },
        token, std::move(item));
  }

  // From a thread that may block: AsyncCommit's outcome, waited for.
  errs::Error CommitAndWait(std::shared_ptr<T> item, Clock::time_point deadline) EXCLUDES(mu_) {
    auto w = std::make_shared<Waiting>(std::move(item), deadline, health_.Mark());
    w->weight = sizeOf_(*w->item);
    w->blocked.emplace();
    std::future<errs::Error> outcome = w->blocked->get_future();
    enqueue(w);
    if (outcome.wait_until(deadline) == std::future_status::timeout && w->Claim()) {
      overdue(*w);
      return ErrStoppedWaiting;
    }
    // Whoever claimed it sets the outcome at once.
    return outcome.get();
  }

 private:
  using Executor = boost::asio::any_io_executor;

  // How often deadlines are looked at while a group is in flight.
  static constexpr std::chrono::milliseconds kTick{50};

  // One registration and its waiter. Whoever claims it first (the group's
  // end, the deadline, a cancellation, a refusal) answers it; the others
  // leave it alone.
  struct Waiting {
    Waiting(std::shared_ptr<T> i, Clock::time_point d, std::uint64_t m)
        : item(std::move(i)), deadline(d), mark(m) {}
    bool Claim() { return !answered.exchange(true, std::memory_order_acq_rel); }
    bool Answered() const { return answered.load(std::memory_order_acquire); }

    std::shared_ptr<T> item;
    std::size_t weight = 0;
    const Clock::time_point deadline;
    const std::uint64_t mark;  // Health's mark when it was given
    std::atomic<bool> answered{false};
    // A coroutine's wait: its handler, moved out only by the one who
    // answers, on executor (which keeps its context running meanwhile); the
    // slot is touched on executor's thread only.
    std::optional<boost::asio::any_completion_handler<void(errs::Error)>> handler;
    std::optional<Executor> executor;
    boost::asio::cancellation_slot slot;
    // Or a blocked thread's.
    std::optional<std::promise<errs::Error>> blocked;
  };

  static const errs::Error& stopped() {
    static const errs::Error err = Unavailable("", "the service is stopping");
    return err;
  }

  // On the handler's executor's thread (the initiator's).
  void start(std::shared_ptr<T> item, Clock::time_point deadline, boost::asio::any_io_executor ex,
             boost::asio::any_completion_handler<void(errs::Error)> handler) EXCLUDES(mu_) {
    auto w = std::make_shared<Waiting>(std::move(item), deadline, health_.Mark());
    w->weight = sizeOf_(*w->item);
    w->executor.emplace(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked));
    w->slot = boost::asio::get_associated_cancellation_slot(handler);
    w->handler.emplace(std::move(handler));
    if (w->slot.is_connected()) {
      // Emitted on this same thread; answered by a post, never inside the
      // emit, so that the slot is cleared only once its handler is done.
      w->slot.assign([weak = std::weak_ptr<Waiting>(w)](boost::asio::cancellation_type) {
        if (auto gone = weak.lock(); gone && gone->Claim()) {
          finish(std::move(gone), ErrStoppedWaiting);
        }
      });
    }
    enqueue(std::move(w));
  }

  void enqueue(std::shared_ptr<Waiting> w) EXCLUDES(mu_) {
    static const errs::Error tooMuch = Unavailable("", "too many rules waiting for the database");
    const errs::Error* refused = nullptr;
    bool begin = false;
    {
      locks::MutexLock lock(&mu_);
      // A loop that has ended would never run the group.
      if (stopping_ || loop_.context().stopped()) {
        refused = &stopped();
      } else if (!waiting_.empty() && (waiting_.size() >= bounds_.waitingCount ||
                                       waitingWeight_ + w->weight > bounds_.waitingWeight)) {
        refused = &tooMuch;
      } else {
        waitingWeight_ += w->weight;
        waiting_.push_back(w);
        begin = !inFlight_;
        inFlight_ = true;
      }
    }
    if (refused) {
      if (w->Claim()) finish(std::move(w), *refused);
      return;
    }
    if (!begin || loop_.Spawn(drive())) return;
    // The loop stopped meanwhile: nothing will send what waits.
    std::deque<std::shared_ptr<Waiting>> left;
    {
      locks::MutexLock lock(&mu_);
      left = std::move(waiting_);
      waiting_.clear();
      waitingWeight_ = 0;
      inFlight_ = false;
    }
    for (auto& l : left) {
      if (l->Claim()) finish(std::move(l), stopped());
    }
  }

  // Answers a claimed waiter with err: a blocked thread at once, a
  // coroutine on its executor.
  static void finish(std::shared_ptr<Waiting> w, errs::Error err) {
    if (w->blocked) {
      w->blocked->set_value(std::move(err));
      return;
    }
    Executor ex = *w->executor;
    boost::asio::post(
        ex, [w = std::move(w), err = std::move(err)]() mutable { resume(*w, std::move(err)); });
  }

  // On w's executor's thread, for a claimed w.
  static void resume(Waiting& w, errs::Error err) {
    if (w.slot.is_connected()) w.slot.clear();
    boost::asio::any_completion_handler<void(errs::Error)> handler(std::move(*w.handler));
    w.handler.reset();
    std::move(handler)(std::move(err));
  }

  void overdue(const Waiting& w) {
    static const errs::Error late =
        errs::Error::Wrap("no answer within a request's deadline: ", ErrConnection);
    Errors().overdue.Add();
    health_.Failed(w.mark, late);
  }

  // Runs on the loop's thread, one at a time: takes groups until none waits.
  boost::asio::awaitable<void> drive() {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::shared_ptr<T>> items;
    while (take()) {
      items.clear();
      for (const auto& w : group_) items.push_back(w->item);
      errs::Error failed;
      try {
        // Deadlines are looked at while the group is out; the look stops
        // with it.
        auto committing = commit_(items);
        auto watching = watch();
        co_await (std::move(committing) || std::move(watching));
      } catch (const std::exception& e) {
        failed = Unavailable("commit a group: ", e.what());
      }
      answer(failed);
    }
  }

  // Takes the next group into group_ (on the loop's thread); false, with
  // nothing in flight any more, when none waits.
  bool take() EXCLUDES(mu_) {
    group_.clear();
    locks::MutexLock lock(&mu_);
    std::size_t weight = 0;
    while (!waiting_.empty() && group_.size() < bounds_.count && weight < bounds_.weight) {
      std::shared_ptr<Waiting> w = std::move(waiting_.front());
      waiting_.pop_front();
      waitingWeight_ -= w->weight;
      if (w->Answered()) continue;  // nobody waits for it any more
      weight += w->weight;
      group_.push_back(std::move(w));
    }
    if (!group_.empty()) return true;
    inFlight_ = false;
    idle_.SignalAll();
    return false;
  }

  // Answers the group's waiters that still wait: one post per executor, as
  // each takes that thread's lock and may have to wake it.
  void answer(const errs::Error& err) {
    std::vector<std::pair<Executor, std::vector<std::shared_ptr<Waiting>>>> byExecutor;
    for (auto& w : group_) {
      if (!w->Claim()) continue;
      if (w->blocked) {
        finish(std::move(w), err);
        continue;
      }
      auto it = std::find_if(byExecutor.begin(), byExecutor.end(),
                             [&](const auto& b) { return b.first == *w->executor; });
      if (it == byExecutor.end()) it = byExecutor.insert(it, {*w->executor, {}});
      it->second.push_back(std::move(w));
    }
    group_.clear();
    for (auto& [ex, waiters] : byExecutor) {
      boost::asio::post(ex, [waiters = std::move(waiters), err] {
        for (const auto& w : waiters) resume(*w, err);
      });
    }
  }

  // Gives up, at each tick, the waiters past their deadline, in the group
  // out and behind it. Ends when cancelled, as the group comes back.
  boost::asio::awaitable<void> watch() EXCLUDES(mu_) {
    boost::asio::steady_timer tick(loop_.context());
    std::vector<std::shared_ptr<Waiting>> late;
    for (;;) {
      tick.expires_after(kTick);
      auto [ec] = co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      const Clock::time_point now = Clock::now();
      late.clear();
      for (const auto& w : group_) {
        if (now >= w->deadline && w->Claim()) late.push_back(w);
      }
      {
        locks::MutexLock lock(&mu_);
        for (const auto& w : waiting_) {
          if (now >= w->deadline && w->Claim()) late.push_back(w);
        }
      }
      for (auto& w : late) {
        overdue(*w);
        finish(std::move(w), ErrStoppedWaiting);
      }
    }
  }

  Loop& loop_;
  Health& health_;
  const Bounds bounds_;
  const std::function<std::size_t(const T&)> sizeOf_;
  const CommitFn commit_;
  locks::Mutex mu_;
  locks::CondVar idle_;  // signalled under mu_ when nothing is in flight any more
  std::deque<std::shared_ptr<Waiting>> waiting_ GUARDED_BY(mu_);
  std::size_t waitingWeight_ GUARDED_BY(mu_) = 0;
  // A group is out, or about to be: the registrations waiting will follow it.
  bool inFlight_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  // The group out; on the loop's thread only.
  std::vector<std::shared_ptr<Waiting>> group_;
};

}  // namespace accrual::pg
