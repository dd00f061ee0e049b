#include "internal/pkg/pg/conn.h"

#include <poll.h>

#include <cerrno>

#include "internal/pkg/pg/errors.h"

namespace pg {
namespace {

using Clock = std::chrono::steady_clock;

// libpq's messages end in a newline and may go on over further lines of
// advice; the first line says what happened.
std::string firstLine(const char* text) {
  std::string_view s = text ? text : "";
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s.empty() ? "connection lost" : s);
}

errs::Error unavailable(std::string_view what, const char* detail) {
  std::string prefix(what);
  prefix += firstLine(detail);
  prefix += ": ";
  return errs::Error::Wrap(prefix, ErrConnection);
}

// Notices (such as "relation already exists, skipping") would otherwise be
// printed to standard error in the middle of the service's JSON log.
void dropNotice(void*, const char*) {}

// Waits until the socket is ready for what the connection attempt wants next,
// or the deadline passes; false on timeout or error.
bool waitForSocket(PGconn* c, PostgresPollingStatusType want, Clock::time_point deadline) {
  pollfd p{PQsocket(c), static_cast<short>(want == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

errs::Error Conn::Open(const Config& config) {
  conn_.reset();
  std::vector<const char*> keys{"fallback_application_name", "dbname"};
  std::vector<const char*> values{"accrual", config.conninfo.c_str()};
  for (const auto& [k, v] : config.overrides) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // Started without waiting and driven here, so that the attempt ends by the
  // deadline whatever the network does.
  const Clock::time_point deadline = Clock::now() + config.connectTimeout;
  std::unique_ptr<PGconn, Finish> c(PQconnectStartParams(keys.data(), values.data(), 1));
  if (!c) {
    openErr_ = unavailable("connect to database: ", "out of memory");
    return openErr_;
  }
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (PQstatus(c.get()) != CONNECTION_BAD && st != PGRES_POLLING_OK &&
         st != PGRES_POLLING_FAILED) {
    if (!waitForSocket(c.get(), st, deadline)) {
      openErr_ = unavailable("connect to database: ", "timed out");
      return openErr_;
    }
    st = PQconnectPoll(c.get());
  }
  if (PQstatus(c.get()) != CONNECTION_OK) {
    openErr_ = unavailable("connect to database: ", PQerrorMessage(c.get()));
    return openErr_;
  }
  PQsetNoticeProcessor(c.get(), dropNotice, nullptr);
  conn_ = std::move(c);
  openErr_ = {};
  return {};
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
  if (!conn_) return openErr_ ? openErr_ : unavailable("", "not connected");
  return unavailable("", PQerrorMessage(conn_.get()));
}

int Conn::BackendPid() const { return Healthy() ? PQbackendPID(conn_.get()) : 0; }

Reply Conn::Exec(const char* sql, const Params& params) {
  if (!Healthy()) return Reply{{}, Broken(), {}};
  Params::Native n = params.native();
  return reply(PQexecParams(conn_.get(), sql, params.size(), n.types.data(), n.values.data(),
                            n.lengths.data(), n.formats.data(), 1));
}

Reply Conn::ExecScript(const char* sql) {
  if (!Healthy()) return Reply{{}, Broken(), {}};
  return reply(PQexec(conn_.get(), sql));
}

Reply Conn::reply(PGresult* res) {
  Reply r{Rows(res), {}, {}};
  ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return r;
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

}  // namespace pg
