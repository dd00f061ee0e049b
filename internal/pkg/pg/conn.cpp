#include "internal/pkg/pg/conn.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/pkg/pg/errors.h"

namespace accrual::pg {
namespace {

using Clock = std::chrono::steady_clock;

// libpq's messages end in a newline and may go on over further lines of
// advice; the first line says what happened.
std::string firstLine(std::string_view s) {
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s.empty() ? "connection lost" : s);
}

// Notices (such as "relation already exists, skipping") would otherwise be
// printed to standard error in the middle of the service's JSON log.
void dropNotice(void*, const char*) {}

// Waits until the socket is ready for events, or the deadline passes (never
// for a deadline of time_point::max); false on timeout or error.
bool waitForSocket(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  while (true) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    int n = poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The server's side of limits, as one script.
std::string sessionSettings(const Limits& limits) {
  std::string sql;
  auto set = [&sql](const char* name, std::chrono::milliseconds value) {
    sql += "SET ";
    sql += name;
    sql += " = ";
    sql += std::to_string(value.count());
    sql += ";";
  };
  set("statement_timeout", limits.statement);
  set("lock_timeout", limits.lock);
  set("idle_in_transaction_session_timeout", limits.idleInTransaction);
  return sql;
}

// Keyword settings that come before the caller's, so that a connection
// string may still name others. Keepalives find a peer that vanished while
// the connection sat idle; the user timeout, one that stopped acknowledging
// what was sent. Neither matters on a local socket.
constexpr std::pair<const char*, const char*> kSocketDefaults[] = {
    {"keepalives", "1"},       {"keepalives_idle", "10"},     {"keepalives_interval", "5"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "15000"},
};

}  // namespace

errs::Error Unavailable(std::string_view what, std::string_view detail) {
  std::string prefix(what);
  prefix += firstLine(detail);
  prefix += ": ";
  return errs::Error::Wrap(prefix, ErrConnection);
}

PGconn* StartConnection(const Config& config) {
  std::vector<const char*> keys{"fallback_application_name"};
  std::vector<const char*> values{"accrual"};
  for (const auto& [k, v] : kSocketDefaults) {
    keys.push_back(k);
    values.push_back(v);
  }
  keys.push_back("dbname");
  values.push_back(config.conninfo.c_str());
  for (const auto& [k, v] : config.overrides) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), values.data(), 1);
  if (c) PQsetNoticeProcessor(c, dropNotice, nullptr);
  return c;
}

errs::Error Conn::Open(const Config& config) {
  conn_.reset();
  sent_ = Sent{};
  // Started without waiting and driven here, so that the attempt ends by the
  // deadline whatever the network does.
  const Clock::time_point deadline = Clock::now() + config.connectTimeout;
  std::unique_ptr<PGconn, Finish> c(StartConnection(config));
  if (!c) {
    openErr_ = pg::Unavailable("connect to database: ", "out of memory");
    return openErr_;
  }
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (PQstatus(c.get()) != CONNECTION_BAD && st != PGRES_POLLING_OK &&
         st != PGRES_POLLING_FAILED) {
    if (!waitForSocket(PQsocket(c.get()), st == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                       deadline)) {
      openErr_ = pg::Unavailable("connect to database: ", "timed out");
      return openErr_;
    }
    st = PQconnectPoll(c.get());
  }
  if (PQstatus(c.get()) != CONNECTION_OK) {
    openErr_ = pg::Unavailable("connect to database: ", PQerrorMessage(c.get()));
    return openErr_;
  }
  // Non-blocking, so that no send can hold the thread past a deadline.
  if (PQsetnonblocking(c.get(), 1) != 0) {
    openErr_ = pg::Unavailable("connect to database: ", PQerrorMessage(c.get()));
    return openErr_;
  }
  conn_ = std::move(c);
  openErr_ = {};
  // The session's limits are set within the time given to connecting.
  limits_ = config.limits;
  const std::string settings = sessionSettings(limits_);
  Reply r = PQsendQuery(conn_.get(), settings.c_str()) ? await(deadline) : reply(nullptr);
  if (!r.ok()) {
    conn_.reset();
    openErr_ = r.err.Is(ErrConnection) ? errs::Error::Wrap("connect to database: ", r.err)
                                       : pg::Unavailable("connect to database: ", r.err.message());
    return openErr_;
  }
  return {};
}

errs::Error Conn::SetLimits(const Limits& limits) {
  limits_ = limits;
  if (!Healthy()) return Broken();
  return ExecScript(sessionSettings(limits_).c_str()).err;
}

bool Conn::Healthy() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

bool Conn::CheckAlive() {
  // A server that ends a connection first sends its reason, then closes: the
  // first read takes the message, a later one finds the end of the stream.
  for (int i = 0; i < 4 && Healthy(); ++i) {
    pollfd p{PQsocket(conn_.get()), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    if (!PQconsumeInput(conn_.get())) break;
  }
  return Healthy();
}

errs::Error Conn::Broken() const {
  if (Healthy()) return {};
  if (!conn_) return openErr_ ? openErr_ : pg::Unavailable("", "not connected");
  return pg::Unavailable("", PQerrorMessage(conn_.get()));
}

int Conn::BackendPid() const { return Healthy() ? PQbackendPID(conn_.get()) : 0; }

Reply Conn::Exec(const char* sql, const Params& params) {
  Send(sql, params);
  return Take();
}

void Conn::Send(const char* sql, const Params& params) {
  sent_ = Sent{};
  if (!Healthy()) {
    sent_.failed = Reply{{}, Broken(), {}};
    return;
  }
  sent_.deadline = replyDeadline();
  Params::Native n = params.native();
  // On a non-blocking connection this writes what the socket takes at once
  // and queues the rest for Take to flush; the parameters are copied.
  if (!PQsendQueryParams(conn_.get(), sql, params.size(), n.types.data(), n.values.data(),
                         n.lengths.data(), n.formats.data(), 1)) {
    sent_.failed = reply(nullptr);
    return;
  }
  sent_.inFlight = true;
}

Reply Conn::Take() {
  Sent sent = std::exchange(sent_, Sent{});
  if (!sent.inFlight) {
    if (sent.failed.ok()) sent.failed.err = errs::Error::New("no statement sent");
    return std::move(sent.failed);
  }
  return await(sent.deadline);
}

Reply Conn::ExecScript(const char* sql) {
  if (!Healthy()) return Reply{{}, Broken(), {}};
  const Clock::time_point deadline = replyDeadline();
  if (!PQsendQuery(conn_.get(), sql)) return reply(nullptr);
  return await(deadline);
}

Conn::Clock::time_point Conn::replyDeadline() const {
  if (limits_.reply.count() <= 0) return Clock::time_point::max();
  return Clock::now() + limits_.reply;
}

bool Conn::waitFor(short events, Clock::time_point deadline) {
  if (waitForSocket(PQsocket(conn_.get()), events, deadline)) return true;
  giveUp("no answer from the database in time");
  return false;
}

void Conn::giveUp(std::string_view why) {
  conn_.reset();
  openErr_ = pg::Unavailable("", why);
}

Reply Conn::await(Clock::time_point deadline) {
  // Whatever does not fit the socket's buffer goes as the server reads;
  // what it sends meanwhile is taken in, so that neither side waits for the
  // other.
  for (;;) {
    const int left = PQflush(conn_.get());
    if (left < 0) return reply(nullptr);
    if (left == 0) break;
    if (!waitFor(POLLIN | POLLOUT, deadline)) return Reply{{}, Broken(), {}};
    if (!PQconsumeInput(conn_.get())) return reply(nullptr);
  }
  // A script has a result per statement and stops at the first failure: the
  // answer is the last result.
  PGresult* last = nullptr;
  for (;;) {
    while (PQisBusy(conn_.get())) {
      if (!waitFor(POLLIN, deadline)) {
        PQclear(last);
        return Reply{{}, Broken(), {}};
      }
      if (!PQconsumeInput(conn_.get())) {
        PQclear(last);
        return reply(nullptr);
      }
    }
    PGresult* res = PQgetResult(conn_.get());
    if (res == nullptr) break;
    const ExecStatusType st = PQresultStatus(res);
    PQclear(last);
    last = res;
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // Nothing here speaks the copy protocol: the session cannot go on.
      PQclear(last);
      giveUp("unexpected copy from the database");
      return Reply{{}, Broken(), {}};
    }
  }
  return reply(last);
}

Reply Conn::reply(PGresult* res) {
  Reply r{Rows(res), {}, {}};
  ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
    return r;
  }
  if (!Healthy()) {
    r.err = Broken();
    return r;
  }
  const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  r.sqlstate = code ? code : "";
  r.err = errs::Error::New(primary ? primary : firstLine(PQerrorMessage(conn_.get())));
  return r;
}

}  // namespace accrual::pg
