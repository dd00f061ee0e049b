#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/errs/errs.h"
#include "internal/pkg/pg/params.h"
#include "internal/pkg/pg/rows.h"

namespace pg {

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
};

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
// a thread that may wait (see Pool), never on an I/O thread. Not for concurrent
// use. A broken connection stays broken: every statement fails at once with
// an error wrapping ErrConnection until Open is called again, so that the
// rest of a transaction never runs on a fresh connection by accident.
class Conn {
 public:
  // Not connected: every statement fails until Open succeeds.
  Conn() = default;
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;

  // Drops any present connection and connects anew, giving up after
  // config.connectTimeout. The error wraps ErrConnection.
  errs::Error Open(const Config& config);

  // True while the connection is up as far as anything has shown.
  bool Healthy() const;

  // Reads whatever the server sent while the connection sat idle, so that a
  // connection the server has closed (a restart, an administrator's
  // termination) is found broken before work is given to it. Never waits.
  bool CheckAlive();

  // Runs one statement with its parameters; rows come back in binary.
  Reply Exec(const char* sql, const Params& params = {});

  // Runs a script of statements separated by semicolons, without parameters;
  // the reply is the last statement's, or the first failure's.
  Reply ExecScript(const char* sql);

  // Why the connection is unusable; success while it is healthy.
  errs::Error Broken() const;

  // The server process serving this connection; 0 when not connected.
  int BackendPid() const;

  PGconn* native() const { return conn_.get(); }

 private:
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  Reply reply(PGresult* res);

  std::unique_ptr<PGconn, Finish> conn_;
  errs::Error openErr_;  // why the last Open failed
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

}  // namespace pg
