#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/pg/conn.h"
#include "internal/pkg/pg/hop.h"
#include "internal/pkg/pg/monitor.h"
#include "internal/pkg/pg/params.h"
#include "internal/pkg/pg/session.h"

namespace accrual::pg {

// Loop is the database's own thread for the work that is no request's: one
// io_context, run by that thread alone, and one Session on it, so that this
// work too is spoken without a thread ever waiting in libpq, pipelined: a
// statement goes out as it is given, without waiting for the answers to
// those before it. Given from any thread: Exec waits for its statement's
// answer, blocking the caller (never the loop's own thread); Send puts one
// on its way and leaves its answer to the log; coroutines on context() use
// session() as the I/O threads use theirs. Every wait is the session's,
// bounded by its limits. After Stop, statements fail at once.
class Loop {
 public:
  // Starts the thread; the connection is made on first use.
  Loop(Config config, std::shared_ptr<Monitor> monitor);
  // Stop, if not yet.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs sql (a literal) with params and waits for its reply. Not on the
  // loop's thread.
  Reply Exec(const char* sql, Params params) EXCLUDES(mu_);

  // Runs sql (a literal) with params without waiting: a failure is logged
  // once per kind, saying what the statement was to do (a literal too).
  void Send(const char* sql, Params params, const char* what) EXCLUDES(mu_);

  // Listens on channel; see Session::Listen. told runs on the loop's thread.
  void Listen(std::string_view channel, std::function<void()> told) EXCLUDES(mu_);

  // Runs work on the loop's thread and comes back with its result to the
  // awaiting coroutine's own executor; refused, at once, once the loop is
  // stopped (work that throws also answers refused). Named objects only, as
  // for HopWith.
  template <typename T>
  boost::asio::awaitable<T> Hop(boost::asio::awaitable<T>& work, T& refused) {
    auto give = [this](auto fn) { return this->post(std::move(fn)); };
    return HopWith(give, io_, work, refused);
  }
  template <typename T>
  void Hop(boost::asio::awaitable<T>&& work, T&& refused) = delete;
  template <typename T>
  void Hop(boost::asio::awaitable<T>& work, T&& refused) = delete;
  template <typename T>
  void Hop(boost::asio::awaitable<T>&& work, T& refused) = delete;

  // For a coroutine on ex that has no session on its own thread
  // (SessionHere gives none): runs work on the thread of the session its
  // I/O thread shares among sessions, or on the loop's for a thread not the
  // service's (a tool's, a test's); as Hop otherwise.
  template <typename T>
  boost::asio::awaitable<T> HopToSession(const Sessions* sessions,
                                         const boost::asio::any_io_executor& ex,
                                         boost::asio::awaitable<T>& work, T& refused) {
    if (Session* shared = sessions ? sessions->Find(ex) : nullptr) {
      return HopTo(shared->context(), work, refused);
    }
    return Hop(work, refused);
  }
  template <typename T>
  void HopToSession(const Sessions*, const boost::asio::any_io_executor&,
                    boost::asio::awaitable<T>&&, T&&) = delete;
  template <typename T>
  void HopToSession(const Sessions*, const boost::asio::any_io_executor&,
                    boost::asio::awaitable<T>&, T&&) = delete;
  template <typename T>
  void HopToSession(const Sessions*, const boost::asio::any_io_executor&,
                    boost::asio::awaitable<T>&&, T&) = delete;

  // Starts work on the loop's thread, unless stopped: false when it was.
  bool Spawn(boost::asio::awaitable<void> work) EXCLUDES(mu_) {
    return post([this, work = std::move(work)]() mutable {
      boost::asio::co_spawn(io_, std::move(work), boost::asio::detached);
    });
  }

  // The session a coroutine on ex speaks over on its own thread: its I/O
  // thread's own among sessions, or this loop's when it runs here; none on
  // an I/O thread that shares another's, or elsewhere (see HopToSession).
  Session* SessionHere(const Sessions* sessions, const boost::asio::any_io_executor& ex);

  boost::asio::io_context& context() { return io_; }
  Health& health() const { return monitor_->health; }
  // For use on the loop's thread only.
  Session& session() { return session_; }

  // Waits until the work given so far has been answered (within the
  // session's limits), then closes the connection and ends the thread. From
  // any thread but the loop's; a second caller waits for the first.
  void Stop() EXCLUDES(mu_);

 private:
  // Runs fn on the loop's thread unless stopped: false when it was.
  template <typename F>
  bool post(F&& fn) EXCLUDES(mu_) {
    locks::MutexLock lock(&mu_);
    if (stopped_) return false;
    // Posted under the lock: Stop's own post comes after every one before it.
    boost::asio::post(io_, std::forward<F>(fn));
    return true;
  }

  const std::shared_ptr<Monitor> monitor_;
  boost::asio::io_context io_{1};
  Session session_;
  locks::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::once_flag stopOnce_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace accrual::pg
