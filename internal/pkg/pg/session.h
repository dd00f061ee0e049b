#pragma once

#include <libpq-fe.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/pkg/errs/errs.h"
#include "internal/pkg/pg/conn.h"
#include "internal/pkg/pg/health.h"
#include "internal/pkg/pg/monitor.h"
#include "internal/pkg/pg/name_lookup.h"
#include "internal/pkg/pg/params.h"

namespace accrual::pg {

// Session is one connection to the database that one io_context's thread
// drives without ever blocking: libpq in non-blocking pipeline mode, its
// socket watched by the context. A statement goes out as soon as it is given,
// with a sync point of its own (so it is a transaction of its own), without
// waiting for the answers to those sent before; answers come back in the
// order the statements went, each to its own caller. The connection is made
// on first use; statements given meanwhile wait for it. While the database is
// unreachable they fail at once between attempts to reconnect, which come
// after a growing pause. Every wait is bounded: a statement by its caller's
// deadline (and its cancellation slot), the connection by the reply limit
// (a server that leaves the oldest statement unanswered that long is given
// up, and every statement waiting with it fails), and the statements waiting
// by a count, beyond which a statement fails at once. Trouble is told to the
// Monitor's Health and counted in its Figures. For use on the context's
// thread only, except Stop.
class Session {
 public:
  using Clock = std::chrono::steady_clock;

  // Statements waiting for their answers at most; more fail at once.
  static constexpr std::size_t kMostWaiting = 4096;

  Session(boost::asio::io_context& io, Config config, std::shared_ptr<Monitor> monitor);
  // Only once the context's thread no longer runs, or after Stop.
  ~Session();
  // The context whose thread alone may use this session, and whether ex
  // belongs to it.
  boost::asio::io_context& context() const { return io_; }
  bool Here(const boost::asio::any_io_executor& ex) const;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs sql (which must outlive the call: a literal) with params, binary
  // rows back, and completes with its reply: the rows, the server's error,
  // or an error wrapping ErrConnection when the connection failed, the
  // deadline passed or the operation was cancelled first (ErrStoppedWaiting:
  // the overdue are counted and told to Health here). The handler's
  // cancellation slot, when connected, ends the wait early.
  template <typename Token>
  auto AsyncExec(const char* sql, const Params& params, Clock::time_point deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(Reply)>(
        [this, sql, &params, deadline](auto handler) {
          start(sql, false, params, deadline,
                boost::asio::any_completion_handler<void(Reply)>(std::move(handler)));
        },
        token);
  }

  // AsyncExec for a statement run over and over: it is parsed and planned
  // once per connection, as a prepared statement, rather than each time.
  // For statements whose best plan does not depend on the values given.
  template <typename Token>
  auto AsyncExecPrepared(const char* sql, const Params& params, Clock::time_point deadline,
                         Token&& token) {
    return boost::asio::async_initiate<Token, void(Reply)>(
        [this, sql, &params, deadline](auto handler) {
          start(sql, true, params, deadline,
                boost::asio::any_completion_handler<void(Reply)>(std::move(handler)));
        },
        token);
  }

  // Listens on channel (an identifier) from now on: the connection is made
  // at once, and made again whenever lost, after the same pauses, whether or
  // not statements wait; each connection listens first. told runs on the
  // context's thread for every notification that arrives, and once each time
  // a connection is made, since notifications may have gone by while there
  // was none. Once only.
  void Listen(std::string_view channel, std::function<void()> told);

  // True while a connection is up or being made.
  bool Connected() const { return state_ == State::Connecting || state_ == State::Ready; }

  // Closes the connection; statements waiting fail. From any thread: waits
  // for the context's thread to do it while that thread runs.
  void Stop();

 private:
  struct Statement;
  enum class State { Down, Connecting, Ready, Stopped };

  void start(const char* sql, bool prepared, const Params& params, Clock::time_point deadline,
             boost::asio::any_completion_handler<void(Reply)> handler);
  // Answers st's caller with r, unless it was answered already.
  void answer(Statement& st, Reply r);

  // Starts a connection, driven on by connect.
  void beginConnect();
  boost::asio::awaitable<void> connect(std::uint64_t generation);
  boost::asio::awaitable<void> read(std::uint64_t generation);
  boost::asio::awaitable<void> write(std::uint64_t generation);
  boost::asio::awaitable<void> watch();
  // Connects again after the pause, for a session that listens.
  boost::asio::awaitable<void> reconnect(std::uint64_t generation);
  // Tells of the notifications that arrived, if any.
  void takeNotifications();
  // Sends st: false, with the connection given up, when it could not go.
  bool send(Statement& st, const Params& params);
  // Hands libpq's output to the socket, waiting for room when it is full.
  void flush();
  // Takes every answer that has arrived and passes it on.
  void drain();
  // Drops the connection: every statement waiting fails with err.
  void giveUp(const errs::Error& err);
  void close();
  // The configuration to connect with: its host names looked up, so that
  // libpq looks up none; none (after giving up) when no address was found,
  // or the connection was given up meanwhile.
  boost::asio::awaitable<std::optional<Config>> addressed(std::uint64_t generation);
  // Watches libpq's socket fd with the context, unless it is watched
  // already; an error when it cannot.
  errs::Error watchSocket(int fd);
  // Stops watching the socket, if any.
  void forgetSocket();
  Reply replyOf(PGresult* res);

  boost::asio::io_context& io_;
  const Config config_;
  const std::shared_ptr<Monitor> monitor_;
  Health& health_;
  Figures& figures_;

  State state_ = State::Down;
  // Counts connections made and given up: a coroutine of an older one ends
  // as soon as it wakes.
  std::uint64_t generation_ = 0;
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
  std::optional<boost::asio::posix::stream_descriptor> socket_;  // a duplicate of conn_'s
  std::uint64_t mark_ = 0;  // Health's mark when the connection was begun
  Clock::time_point connectBy_{};
  Clock::time_point nextAttempt_{};
  std::chrono::milliseconds pause_{0};
  errs::Error broken_;     // why the last connection failed
  bool writing_ = false;   // a write coroutine waits for room
  bool watching_ = false;  // the watch coroutine runs
  bool stopping_ = false;
  std::string listen_;  // the LISTEN statement, once listening
  // The pause before a listening session connects again; cancelled by a
  // stop, so that nothing waits it out.
  boost::asio::steady_timer retry_{io_};
  // Looks up the database's host names before each connection; a
  // connection given up stops waiting for its look-up, which runs to its end
  // on a thread of its own and is ignored, and neither holds up the stop.
  NameLookup lookup_{io_};
  // The statements prepared (or being prepared) on this connection, by
  // their text's address, with their names.
  std::unordered_map<const char*, std::string> prepared_;
  std::uint64_t preparations_ = 0;  // on this connection: names are never used twice
  std::function<void()> told_;
  // Sent first, then (while connecting) those not yet sent.
  std::deque<std::unique_ptr<Statement>> queue_;
};

// Sessions keeps a Session on each of the first most io_contexts, so that
// those I/O threads speak to the database over a connection of their own;
// the threads past them share theirs in turn, since the server's connection
// slots are shared by every instance. Made before the contexts' threads
// start; Find is safe from any of them.
class Sessions {
 public:
  Sessions(const std::vector<boost::asio::io_context*>& contexts, std::size_t most,
           const Config& config, std::shared_ptr<Monitor> monitor);
  // Every session.
  std::vector<Session*> All() const;
  // The session the context ex belongs to speaks over, on that context or
  // another's (see Session::context), or none for a context not given.
  Session* Find(const boost::asio::any_io_executor& ex) const;
  // Stops every session; see Session::Stop.
  void Stop();

 private:
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<std::pair<boost::asio::io_context*, Session*>> byContext_;
};

}  // namespace accrual::pg
