#pragma once

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/pkg/errs/errs.h"
#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/pg/conn.h"
#include "internal/pkg/pg/health.h"
#include "internal/pkg/pg/monitor.h"
#include "internal/pkg/pg/waiter.h"

namespace accrual::pg {

// Pool runs database work on threads of its own, each owning one connection,
// so that the service's I/O threads never wait for the database. Work is a
// function of a Conn&; the pool hands it a connection that was alive when
// the work started, or (while the database is unreachable) a broken one on
// which every statement fails at once with an error wrapping ErrConnection.
// Broken connections are opened anew before the next work, with a growing
// pause between failed attempts that ends as soon as any connection got
// through; trouble is logged once per episode (Health).
// Work is taken in the order it was given. Every wait is bounded: a statement
// by the connection's limits, work given while many wait already or left
// waiting too long for a thread by failing at once as if the database were
// away, and a waiting coroutine by its Waiter.
class Pool {
 public:
  // Starts `connections` threads; connections are opened on first use. They
  // tell monitor of their trouble and figures.
  Pool(Config config, std::size_t connections,
       std::shared_ptr<Monitor> monitor = std::make_shared<Monitor>());
  // Runs the work already given, then stops the threads.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens a connection now, giving up after the configured timeout: start-up
  // asks this before anything else so that an unreachable database ends it.
  // Blocks the caller.
  errs::Error Ping();

  // co_await pool.Run(fn) runs a copy of fn(Conn&) on a pool thread and
  // resumes the awaiting coroutine on its own executor with fn's result. The
  // calling thread is never blocked. fn's result type must be movable, and fn
  // must not throw: a coroutine whose work threw is never resumed, only
  // destroyed.
  //
  // fn must be a named function object: g++ 12 destroys a temporary written
  // inside the co_await expression twice when the coroutine resumes, and its
  // captures with it, so the overload for temporaries is deleted.
  template <typename F>
  auto Run(const F& fn) {
    using R = std::invoke_result_t<F&, Conn&>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [this, work = F(fn)](auto handler) mutable {
          auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
          submit(std::make_unique<AsyncJob<F, decltype(handler), decltype(ex)>>(
              std::move(work), std::move(handler), std::move(ex)));
        },
        boost::asio::use_awaitable);
  }
  template <typename F>
  requires(!std::is_lvalue_reference_v<F>) void Run(F&& temporary) = delete;

  // co_await pool.Await(fn, waiter) runs a copy of fn(Conn&) on a pool thread
  // as Run does, but waits only as waiter does: with fn's result once it is
  // through, or with none at the waiter's deadline or on its Cancel. Work
  // whose waiter gave up before a thread took it is dropped unrun. fn must be
  // a named function object, as for Run.
  template <typename F>
  auto Await(const F& fn, std::shared_ptr<Waiter> waiter)
      -> boost::asio::awaitable<std::optional<std::invoke_result_t<F&, Conn&>>> {
    using R = std::invoke_result_t<F&, Conn&>;
    auto result = std::make_shared<std::optional<R>>();
    submit(std::make_unique<WaitedJob<F, R>>(F(fn), waiter, result));
    if (!co_await waiter->Wait()) co_return std::nullopt;
    co_return std::move(*result);
  }
  template <typename F>
  requires(!std::is_lvalue_reference_v<F>) void Await(F&& temporary,
                                                      std::shared_ptr<Waiter> waiter) = delete;

  // A request waited in vain for work given when Health's mark was mark:
  // starts an episode of trouble, logged once, unless one is open.
  void Overdue(std::uint64_t mark, const errs::Error& err) { health().Failed(mark, err); }

  // What a request that stopped waiting on w answers: ErrConnection. Unless
  // its client went away, the wait ran out its deadline, which is Overdue
  // for work given when Health's mark was mark.
  errs::Error GaveUp(const Waiter& w, std::uint64_t mark);

  // Runs fn(Conn&) on a pool thread and waits for its result. For threads that
  // may block (start-up, the calculator); never call it from a pool thread.
  template <typename F>
  auto Call(F fn) {
    using R = std::invoke_result_t<F&, Conn&>;
    std::promise<R> done;
    std::future<R> result = done.get_future();
    submit(std::make_unique<SyncJob<F, R>>(std::move(fn), std::move(done)));
    return result.get();
  }

  // What the pool's connections tell of the database, with the others'.
  const std::shared_ptr<Monitor>& monitor() const { return monitor_; }
  Health& health() const { return monitor_->health; }

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void Run(Conn& c) = 0;
    // True when nobody waits for the work any more: it is dropped unrun.
    virtual bool Abandoned() const { return false; }
    std::chrono::steady_clock::time_point given;
  };

  template <typename F, typename R>
  struct WaitedJob : Job {
    WaitedJob(F f, std::shared_ptr<Waiter> w, std::shared_ptr<std::optional<R>> r)
        : fn(std::move(f)),
          work(
              boost::asio::prefer(w->executor(), boost::asio::execution::outstanding_work.tracked)),
          waiter(std::move(w)),
          result(std::move(r)) {}
    void Run(Conn& c) override {
      *result = fn(c);
      waiter->Settle();
    }
    bool Abandoned() const override { return waiter->Abandoned(); }
    F fn;
    // Keeps the waiter's executor running until the work is done or dropped.
    // Declared before the waiter so that it goes after it: the waiter's timer
    // must go while its executor's context is still there.
    decltype(boost::asio::prefer(std::declval<boost::asio::any_io_executor>(),
                                 boost::asio::execution::outstanding_work.tracked)) work;
    std::shared_ptr<Waiter> waiter;
    std::shared_ptr<std::optional<R>> result;
  };

  template <typename F, typename Handler, typename Executor>
  struct AsyncJob : Job {
    AsyncJob(F f, Handler h, Executor w)
        : fn(std::move(f)), handler(std::move(h)), work(std::move(w)) {}
    void Run(Conn& c) override {
      auto result = fn(c);
      boost::asio::post(work, [h = std::move(handler), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
      });
    }
    F fn;
    Handler handler;
    Executor work;  // keeps the awaiting coroutine's executor running meanwhile
  };

  template <typename F, typename R>
  struct SyncJob : Job {
    SyncJob(F f, std::promise<R> p) : fn(std::move(f)), done(std::move(p)) {}
    void Run(Conn& c) override {
      try {
        done.set_value(fn(c));
      } catch (...) {
        done.set_exception(std::current_exception());  // rethrown to the caller
      }
    }
    F fn;
    std::promise<R> done;
  };

  // One thread's connection and its attempts to reopen it.
  struct Slot;

  void submit(std::unique_ptr<Job> job) EXCLUDES(mu_);
  void work() EXCLUDES(mu_);
  void prepare(Slot& slot);
  // Runs job without the database: every statement fails at once with why.
  static void refuse(Job& job, std::string_view why);

  // Counts slot's connection in or out of Figures::open as it opened or broke.
  void countOpen(Slot& slot);

  const Config config_;
  const std::shared_ptr<Monitor> monitor_;
  Health& health_;
  Figures& figures_;
  locks::Mutex mu_;
  locks::CondVar ready_;  // waited on under mu_
  std::deque<std::unique_ptr<Job>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // Set while one thread tries to reach a database in trouble: the others
  // fail their work at once meanwhile instead of each waiting on an attempt.
  std::atomic<bool> probing_{false};
  std::vector<std::thread> threads_;  // last: they start once the rest is ready
};

}  // namespace accrual::pg
