#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/pg/conn.h"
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

  boost::asio::io_context& context() { return io_; }
  Health& health() const { return monitor_->health; }
  // For use on the loop's thread only.
  Session& session() { return session_; }

  // Waits until the work given so far has been answered (within the
  // session's limits), then closes the connection and ends the thread.
  void Stop() EXCLUDES(mu_);

 private:
  // Runs fn on the loop's thread unless stopped: false when it was.
  bool post(std::function<void()> fn) EXCLUDES(mu_);

  const std::shared_ptr<Monitor> monitor_;
  boost::asio::io_context io_{1};
  Session session_;
  locks::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace accrual::pg
