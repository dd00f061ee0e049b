#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/errs/errs.h"
#include "internal/pkg/pg/params.h"
#include "internal/pkg/pg/rows.h"

namespace accrual::pg {

// Limits bound how long a session may wait on the database. Zero means no
// bound. The first three are the server's own settings for the session: a
// statement that runs too long, a wait for a lock, a transaction left open
// between statements are each ended by the server, and with them whatever
// locks they hold. The last is the client's own: a server that sends nothing
// for that long (stopped, or cut off by the network while the connection
// looks open) is given up, and the connection with it.
struct Limits {
  std::chrono::milliseconds statement{5'000};
  std::chrono::milliseconds lock{4'000};
  std::chrono::milliseconds idleInTransaction{2'000};
  // Longer than the statement bound: a live server answers by then, if only
  // to say it cancelled the statement.
  std::chrono::milliseconds reply{7'000};
};

// Config says where the database is and how long to try reaching it.
struct Config {
  // A libpq connection string ("host=... dbname=...") or URI ("postgres://...");
  // empty means libpq's defaults (PGHOST and friends).
  std::string conninfo;
  // Keyword settings that win over conninfo's, such as
  // {"options", "-csearch_path=s1"}.
  std::vector<std::pair<std::string, std::string>> overrides;
  // A connection attempt is given up after this long.
  std::chrono::milliseconds connectTimeout{10'000};
  // How long the work of each session may wait; see Limits.
  Limits limits{};
};

// The error for trouble reaching the database: what, then the first line of
// libpq's detail (its messages go on with advice), wrapping ErrConnection.
errs::Error Unavailable(std::string_view what, std::string_view detail);

// Begins a connection to the database config names, with the settings every
// connection of the service has, without waiting: PQconnectPoll drives it on.
// Null when out of memory.
PGconn* StartConnection(const Config& config);

// Reply is the outcome of one statement: its rows, or an error with, when the
// server gave one, its SQLSTATE code (so that a unique violation can be told
// from trouble). Connection failures wrap ErrConnection and have no code.
struct Reply {
  Rows rows;
  errs::Error err;
  std::string sqlstate;

  bool ok() const { return err.ok(); }
  bool Is(std::string_view code) const { return sqlstate == code; }
};

// Conn is one connection to the database, owned: closed with the object. All
// calls block the calling thread until the server answers, so a Conn belongs on
// a thread that may wait (start-up), never on an I/O thread. Not for concurrent
// use. A broken connection stays broken: every statement fails at once with
// an error wrapping ErrConnection until Open is called again, so that the
// rest of a transaction never runs on a fresh connection by accident. A
// statement whose answer does not come within the reply limit breaks the
// connection the same way: the thread is free again, and the server, once it
// notices, rolls back whatever the connection had begun.
class Conn {
 public:
  // Not connected: every statement fails until Open succeeds.
  Conn() = default;
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;

  // Drops any present connection and connects anew, giving up after
  // config.connectTimeout, and applies config.limits to the session. The
  // error wraps ErrConnection.
  errs::Error Open(const Config& config);

  // True while the connection is up as far as anything has shown.
  bool Healthy() const;

  // Reads whatever the server sent while the connection sat idle, so that a
  // connection the server has closed (a restart, an administrator's
  // termination) is found broken before work is given to it. Never waits.
  bool CheckAlive();

  // Runs one statement with its parameters; rows come back in binary.
  Reply Exec(const char* sql, const Params& params = {});

  // Exec in two halves, so that the caller works while the server does:
  // Send puts the statement on its way without waiting, and Take waits for
  // its answer, within the reply limit counted from the send. A failure to
  // send comes back from Take. One statement at a time: every Send is
  // followed by its Take before anything else runs on the connection.
  void Send(const char* sql, const Params& params = {});
  Reply Take();

  // Runs a script of statements separated by semicolons, without parameters;
  // the reply is the last statement's, or the first failure's.
  Reply ExecScript(const char* sql);

  // Why the connection is unusable; success while it is healthy.
  errs::Error Broken() const;

  // The server process serving this connection; 0 when not connected.
  int BackendPid() const;

  // The limits of the session; see Limits. Changing them sets the server's
  // side of them on the session at once.
  const Limits& limits() const { return limits_; }
  errs::Error SetLimits(const Limits& limits);

  PGconn* native() const { return conn_.get(); }

 private:
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  using Clock = std::chrono::steady_clock;
  // Sends what PQsend* queued and waits for the statement's results until
  // deadline; gives up the connection when the server stays silent.
  Reply await(Clock::time_point deadline);
  // Waits until the socket is ready for events, or deadline; false, with
  // the connection given up, when it is not.
  bool waitFor(short events, Clock::time_point deadline);
  Clock::time_point replyDeadline() const;
  // Drops the connection: statements fail with why from now on.
  void giveUp(std::string_view why);
  Reply reply(PGresult* res);

  std::unique_ptr<PGconn, Finish> conn_;
  // The statement Send put on its way: when its answer is due, or why it
  // never went.
  struct Sent {
    bool inFlight = false;
    Clock::time_point deadline;
    Reply failed;
  };
  Sent sent_;
  errs::Error openErr_;  // why the last Open failed, or why the connection was given up
  Limits limits_;
};

// Runs fn between BEGIN and COMMIT on c: commits when fn returns success, rolls
// back and returns fn's error otherwise. fn is errs::Error(Conn&).
template <typename F>
errs::Error InTransaction(Conn& c, F&& fn) {
  if (Reply r = c.Exec("BEGIN"); !r.ok()) return r.err;
  errs::Error err = fn(c);
  if (!err && PQtransactionStatus(c.native()) == PQTRANS_INERROR) {
    // COMMIT would answer ROLLBACK without an error; say so instead.
    err = errs::Error::New("transaction aborted by an earlier failure");
  }
  if (err) {
    c.Exec("ROLLBACK");  // fails harmlessly when the connection is gone
    return err;
  }
  return c.Exec("COMMIT").err;
}

// Runs fn(c), a function of Conn& returning errs::Error, with no limits on
// the session: for work that may rightly take long, such as bringing the
// schema up to date at start-up. The session's limits are put back after.
template <typename F>
errs::Error WithoutLimits(Conn& c, F&& fn) {
  const Limits kept = c.limits();
  if (errs::Error err = c.SetLimits(Limits{{}, {}, {}, {}})) return err;
  errs::Error err = fn(c);
  errs::Error restored = c.SetLimits(kept);
  return err ? err : restored;
}

}  // namespace accrual::pg
