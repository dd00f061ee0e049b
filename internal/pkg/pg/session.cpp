#include "internal/pkg/pg/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/logger/logger.h"
#include "internal/pkg/pg/errors.h"
#include "internal/pkg/pg/refusal.h"
#include "internal/pkg/pg/targets.h"

namespace accrual::pg {
namespace {

namespace asio = boost::asio;
using Clock = Session::Clock;

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{2000};
// How often deadlines are looked at while anything waits.
constexpr std::chrono::milliseconds kTick{50};

// Whether descriptors a and b are the same socket: libpq may close one and
// open another under the same number.
bool sameSocket(int a, int b) {
  struct stat sa, sb;
  return a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// SQLSTATE codes of a prepared statement that must be prepared again.
constexpr std::string_view kPreparedStatementGone = "26000";  // invalid_sql_statement_name
constexpr std::string_view kCachedPlanChanged = "0A000";      // feature_not_supported

// The session's limits on the server's side, in one statement: a pipeline
// takes no scripts.
constexpr const char* kLimits =
    "SELECT set_config('statement_timeout', $1, false), set_config('lock_timeout', $2, false), "
    "set_config('idle_in_transaction_session_timeout', $3, false)";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

struct Session::Statement {
  // Boost 1.81's any_completion_handler wraps itself when move-assigned:
  // handlers are only ever move-constructed.
  Statement(const char* s, Clock::time_point d, asio::any_completion_handler<void(Reply)> h)
      : sql(s), given(Clock::now()), deadline(d), handler(std::move(h)) {}
  const char* sql;
  Params params;  // while it waits for the connection
  Clock::time_point given;
  Clock::time_point deadline;
  bool sent = false;
  Clock::time_point sentAt{};
  bool prepared = false;  // to run as a prepared statement
  // Groups of results still to come before the sync point: the statement's,
  // and its preparation's when it went with it.
  int resultGroups = 1;
  Reply reply;
  // Empty once the caller was answered.
  asio::any_completion_handler<void(Reply)> handler;
  asio::cancellation_slot slot;
};

Session::Session(asio::io_context& io, Config config, std::shared_ptr<Monitor> monitor)
    : io_(io),
      config_(std::move(config)),
      monitor_(std::move(monitor)),
      health_(monitor_->health),
      figures_(monitor_->figures) {}

Session::~Session() { close(); }

// Blocks until close has run on the context's thread, so it must not be called from there. A
// stopped context would not run the posted step, so close is then called directly.
void Session::Stop() {
  if (io_.stopped()) {
    close();
    return;
  }
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    close();
    done.set_value();
  });
  done.get_future().wait();
}

void Session::Listen(std::string_view channel, std::function<void()> told) {
  listen_ = "LISTEN " + std::string(channel);
  told_ = std::move(told);
  if (state_ == State::Ready) {
    auto st = std::make_unique<Statement>(listen_.c_str(), Clock::time_point::max(),
                                          asio::any_completion_handler<void(Reply)>());
    queue_.push_back(std::move(st));
    if (!send(*queue_.back(), Params())) return;
    flush();
    if (!watching_) asio::co_spawn(io_, watch(), asio::detached);
    told_();  // notifications may have gone by before it listened
  } else if (state_ == State::Down) {
    beginConnect();
  }
}

void Session::takeNotifications() {
  bool any = false;
  while (PGnotify* n = PQnotifies(conn_.get())) {
    PQfreemem(n);
    any = true;
  }
  if (any && told_) told_();
}

asio::awaitable<void> Session::reconnect(std::uint64_t generation) {
  // A later giveUp sets the timer anew, which ends this wait early: the
  // generation then tells it to leave the attempt to the later one.
  retry_.expires_at(nextAttempt_);
  co_await retry_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (generation == generation_ && state_ == State::Down) beginConnect();
}

void Session::close() {
  if (state_ == State::Stopped) return;
  // A stop is no trouble of the database's: Health is not told.
  stopping_ = true;
  retry_.cancel();
  giveUp(Unavailable("", "the service is stopping"));
  state_ = State::Stopped;
}

void Session::start(const char* sql, bool prepared, const Params& params,
                    Clock::time_point deadline, asio::any_completion_handler<void(Reply)> handler) {
  auto st = std::make_unique<Statement>(sql, deadline, std::move(handler));
  Statement& s = *st;
  s.prepared = prepared;
  if (state_ == State::Stopped) return answer(s, Reply{{}, Unavailable("", "stopped"), {}});
  if (state_ == State::Down) {
    if (st->given < nextAttempt_ && health_.Troubled()) {
      return answer(s, Reply{{}, broken_ ? broken_ : Unavailable("", "not connected"), {}});
    }
    beginConnect();
    if (state_ == State::Down) return answer(s, Reply{{}, broken_, {}});
  }
  if (queue_.size() >= kMostWaiting) {
    return answer(s, Reply{{}, Unavailable("", "too much work waiting for the database"), {}});
  }
  // A caller that stops waiting is answered at once; the statement stays in
  // line until its answer comes, and the answer is dropped.
  s.slot = asio::get_associated_cancellation_slot(s.handler);
  if (s.slot.is_connected()) {
    s.slot.assign([this, &s](asio::cancellation_type) {
      answer(s, Reply{{}, ErrStoppedWaiting, {}});
    });
  }
  if (state_ == State::Ready) {
    queue_.push_back(std::move(st));
    if (!send(s, params)) return;
    flush();
  } else {
    s.params = params.Owned();  // kept until the connection is up, maybe past its caller
    queue_.push_back(std::move(st));
  }
  if (!watching_) asio::co_spawn(io_, watch(), asio::detached);
}

// Answers at most once: the handler is moved out, so a later call for the same statement, after a
// deadline or a cancel, returns at the first line.
void Session::answer(Statement& st, Reply r) {
  if (!st.handler) return;
  // The slot's handler refers to st, so it must go before st can be destroyed.
  if (st.slot.is_connected()) st.slot.clear();
  asio::any_completion_handler<void(Reply)> handler(std::move(st.handler));
  // Never inside the caller's own call, nor in the middle of a drain. Every
  // caller runs on this context.
  asio::post(io_,
             [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
}

void Session::beginConnect() {
  state_ = State::Connecting;
  mark_ = health_.Mark();
  connectBy_ = Clock::now() + config_.connectTimeout;
  if (!watching_) asio::co_spawn(io_, watch(), asio::detached);
  asio::co_spawn(io_, connect(generation_), asio::detached);
}

asio::awaitable<std::optional<Config>> Session::addressed(std::uint64_t generation) {
  const Targets targets = TargetsOf(config_);
  if (targets.hosts.empty()) co_return config_;
  // The hosts are looked up in the order libpq tries them, up to the first
  // it can try: those after it are left to libpq, which comes to them only
  // should the connection there fail, so that a name the name service does
  // not answer for holds up no connection to a host ahead of it.
  Found found(targets.hosts.size());
  std::string failed;
  for (std::size_t i = 0; i < targets.hosts.size() && IsHostName(targets.hosts[i]); ++i) {
    LookedUp got =
        co_await lookup_.AsyncLookUp(targets.hosts[i], targets.ports[i], asio::use_awaitable);
    if (got.addresses.empty()) {
      failed = got.lookedUp ? "could not translate host name \"" + targets.hosts[i] +
                                  "\" to address: " + got.failed
                            : got.failed;
    }
    found[i].emplace(std::move(got.addresses));
    if (generation != generation_) co_return std::nullopt;  // given up meanwhile
    if (!found[i]->empty()) break;
  }
  Config config = config_;
  if (!Addressed(config, targets, found)) {
    giveUp(Unavailable("connect to database: ", failed));
    co_return std::nullopt;
  }
  co_return config;
}

asio::awaitable<void> Session::connect(std::uint64_t generation) {
  const std::optional<Config> config = co_await addressed(generation);
  if (!config) co_return;
  conn_.reset(StartConnection(*config));
  if (!conn_) {
    giveUp(Unavailable("connect to database: ", "out of memory"));
    co_return;
  }
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (PQstatus(conn_.get()) != CONNECTION_BAD && polled != PGRES_POLLING_OK &&
         polled != PGRES_POLLING_FAILED) {
    if (errs::Error err = watchSocket(PQsocket(conn_.get()))) {
      giveUp(err);
      co_return;
    }
    auto [ec] = co_await socket_->async_wait(polled == PGRES_POLLING_READING
                                                 ? asio::posix::descriptor_base::wait_read
                                                 : asio::posix::descriptor_base::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
    if (generation != generation_) co_return;  // given up meanwhile: timed out, or stopped
    if (ec) {
      giveUp(Unavailable("connect to database: ", ec.message()));
      co_return;
    }
    polled = PQconnectPoll(conn_.get());
  }
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    giveUp(Unavailable("connect to database: ", PQerrorMessage(conn_.get())));
    co_return;
  }
  if (errs::Error err = watchSocket(PQsocket(conn_.get()))) {
    giveUp(err);
    co_return;
  }
  if (PQsetnonblocking(conn_.get(), 1) != 0 || PQenterPipelineMode(conn_.get()) != 1) {
    giveUp(Unavailable("connect to database: ", PQerrorMessage(conn_.get())));
    co_return;
  }
  // The limits go first, as a statement nobody waits for: a failure to set
  // them shows in the log.
  auto limits = std::make_unique<Statement>(kLimits, Clock::time_point::max(),
                                            asio::any_completion_handler<void(Reply)>());
  limits->params = Params()
                       .Text(std::to_string(config_.limits.statement.count()))
                       .Text(std::to_string(config_.limits.lock.count()))
                       .Text(std::to_string(config_.limits.idleInTransaction.count()))
                       .Owned();
  if (!listen_.empty()) {
    queue_.push_front(std::make_unique<Statement>(listen_.c_str(), Clock::time_point::max(),
                                                  asio::any_completion_handler<void(Reply)>()));
  }
  queue_.push_front(std::move(limits));
  state_ = State::Ready;
  pause_ = std::chrono::milliseconds{0};
  health_.Connected();
  figures_.open.fetch_add(1, std::memory_order_relaxed);
  for (auto& st : queue_) {
    if (!send(*st, st->params)) co_return;
    st->params = Params();
  }
  flush();
  asio::co_spawn(io_, read(generation), asio::detached);
  if (told_) told_();
}

errs::Error Session::watchSocket(int fd) {
  if (socket_ && sameSocket(socket_->native_handle(), fd)) return {};
  forgetSocket();
  // The context watches a descriptor of its own for the socket: libpq closes
  // its descriptor when the connection drops, before this session hears of
  // it, and by then that number may be another thread's new socket, which
  // the context must not touch.
  const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    return Unavailable("connect to database: cannot watch the connection: ",
                       fd < 0 ? "no socket" : std::strerror(errno));
  }
  socket_.emplace(io_, own);
  return {};
}

void Session::forgetSocket() {
  if (!socket_) return;
  ::close(socket_->release());
  socket_.reset();
}

bool Session::send(Statement& st, const Params& params) {
  const Params::Native n = params.native();
  bool sent;
  if (st.prepared) {
    // Prepared just ahead of its first run on this connection, under the
    // same sync point: no round trip of its own.
    auto [it, fresh] = prepared_.try_emplace(st.sql);
    if (fresh) it->second = "s" + std::to_string(preparations_++);
    const char* name = it->second.c_str();
    sent = !fresh || PQsendPrepare(conn_.get(), name, st.sql, params.size(), n.types.data()) == 1;
    if (fresh) st.resultGroups = 2;
    sent = sent && PQsendQueryPrepared(conn_.get(), name, params.size(), n.values.data(),
                                       n.lengths.data(), n.formats.data(), 1) == 1;
  } else {
    sent = PQsendQueryParams(conn_.get(), st.sql, params.size(), n.types.data(), n.values.data(),
                             n.lengths.data(), n.formats.data(), 1) == 1;
  }
  if (!sent || !PQpipelineSync(conn_.get())) {
    giveUp(Unavailable("", PQerrorMessage(conn_.get())));
    return false;
  }
  st.sent = true;
  st.sentAt = Clock::now();
  figures_.waited.Observe(seconds(st.sentAt - st.given));
  return true;
}

void Session::flush() {
  if (writing_ || state_ != State::Ready) return;
  const int left = PQflush(conn_.get());
  if (left < 0) return giveUp(Unavailable("", PQerrorMessage(conn_.get())));
  if (left > 0) asio::co_spawn(io_, write(generation_), asio::detached);
}

asio::awaitable<void> Session::write(std::uint64_t generation) {
  writing_ = true;
  for (;;) {
    auto [ec] = co_await socket_->async_wait(asio::posix::descriptor_base::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
    // giveUp has already cleared writing_, and by now it may belong to a newer connection, so it
    // is left alone.
    if (generation != generation_) co_return;
    if (ec) {
      writing_ = false;
      giveUp(Unavailable("", ec.message()));
      co_return;
    }
    // What the server sent meanwhile is taken in, so that neither side
    // waits for the other.
    if (!PQconsumeInput(conn_.get())) {
      writing_ = false;
      giveUp(Unavailable("", PQerrorMessage(conn_.get())));
      co_return;
    }
    const int left = PQflush(conn_.get());
    if (left < 0) {
      writing_ = false;
      giveUp(Unavailable("", PQerrorMessage(conn_.get())));
      co_return;
    }
    if (left == 0) break;
  }
  writing_ = false;
  // Input taken in above no longer makes the socket readable, so read might not wake for it; its
  // answers are handled here.
  drain();
}

asio::awaitable<void> Session::read(std::uint64_t generation) {
  for (;;) {
    auto [ec] = co_await socket_->async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (generation != generation_) co_return;
    if (ec) {
      giveUp(Unavailable("", ec.message()));
      co_return;
    }
    // A server that ends the connection first sends its reason, then
    // closes: the read takes the message, or finds the end of the stream.
    if (!PQconsumeInput(conn_.get())) {
      giveUp(Unavailable("", PQerrorMessage(conn_.get())));
      co_return;
    }
    drain();
    // drain may have given up, and then conn_ is null.
    if (generation != generation_) co_return;
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      giveUp(Unavailable("", PQerrorMessage(conn_.get())));
      co_return;
    }
  }
}

void Session::drain() {
  const std::uint64_t generation = generation_;
  takeNotifications();
  if (generation != generation_) return;
  while (generation == generation_ && !queue_.empty() && queue_.front()->sent &&
         !PQisBusy(conn_.get())) {
    Statement& st = *queue_.front();
    PGresult* res = PQgetResult(conn_.get());
    if (st.resultGroups > 0) {
      // The statement's results (its preparation's first, when it went with
      // it), each group ended by a null.
      if (res == nullptr) {
        --st.resultGroups;
        continue;
      }
      const ExecStatusType status = PQresultStatus(res);
      if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH ||
          status == PGRES_PIPELINE_SYNC) {
        PQclear(res);
        return giveUp(Unavailable("", "unexpected answer from the database"));
      }
      Reply r = replyOf(res);
      // A failed preparation is the statement's failure (the run behind it
      // is skipped), and is tried again by the next run; so is a prepared
      // statement the server no longer has, or whose result another
      // instance's change of the schema has changed.
      if (st.prepared && !r.ok() &&
          (st.resultGroups == 2 || r.Is(kPreparedStatementGone) || r.Is(kCachedPlanChanged))) {
        prepared_.erase(st.sql);
      }
      if (st.reply.ok()) st.reply = std::move(r);
      continue;
    }
    // Then its sync point, at which it is committed.
    if (res == nullptr) break;  // not here yet
    if (PQresultStatus(res) != PGRES_PIPELINE_SYNC) {
      PQclear(res);
      return giveUp(Unavailable("", "unexpected answer from the database"));
    }
    PQclear(res);
    figures_.held.Observe(seconds(Clock::now() - st.sentAt));
    health_.Connected();  // an answer ends trouble that was only slowness
    if (!st.handler && !st.reply.ok() && st.sql == kLimits) {
      Note("limit the session", st.reply);
    }
    if (!st.handler && !st.reply.ok() && st.sql == listen_.c_str()) {
      Note("listen for notifications", st.reply);
    }
    answer(st, std::move(st.reply));
    queue_.pop_front();
  }
  // Notifications that came behind the answers.
  if (generation == generation_) takeNotifications();
}

Reply Session::replyOf(PGresult* res) {
  // Owned by r from here on, so res is freed whichever way this returns, yet can still be read
  // below.
  Reply r{Rows(res), {}, {}};
  const ExecStatusType st = PQresultStatus(res);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return r;
  if (st == PGRES_PIPELINE_ABORTED) {
    r.err = errs::Error::New("statement skipped after an earlier failure");
    return r;
  }
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  r.sqlstate = code ? code : "";
  r.err = errs::Error::New(primary ? primary : PQerrorMessage(conn_.get()));
  return r;
}

asio::awaitable<void> Session::watch() {
  watching_ = true;
  asio::steady_timer tick(io_);
  while (state_ != State::Stopped && (state_ == State::Connecting || !queue_.empty())) {
    tick.expires_after(kTick);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    const Clock::time_point now = Clock::now();
    if (state_ == State::Connecting && now >= connectBy_) {
      giveUp(Unavailable("connect to database: ", "timed out"));
      continue;
    }
    if (state_ == State::Ready && !queue_.empty() && queue_.front()->sent &&
        config_.limits.reply.count() > 0 && now - queue_.front()->sentAt > config_.limits.reply) {
      // The answer may be in, behind work that kept this thread busy:
      // taken first, so that only a server that truly said nothing is
      // given up.
      const Statement* oldest = queue_.front().get();
      const std::uint64_t generation = generation_;
      if (PQconsumeInput(conn_.get())) drain();
      if (generation != generation_ || state_ != State::Ready) continue;
      if (!queue_.empty() && queue_.front().get() == oldest) {
        giveUp(Unavailable("", "no answer from the database in time"));
      }
      continue;
    }
    for (auto& st : queue_) {
      if (!st->handler || now < st->deadline) continue;
      static const errs::Error overdue =
          errs::Error::Wrap("no answer within a request's deadline: ", ErrConnection);
      Errors().overdue.Add();
      health_.Failed(mark_, overdue);
      answer(*st, Reply{{}, ErrStoppedWaiting, {}});
    }
  }
  watching_ = false;
}

void Session::giveUp(const errs::Error& err) {
  if (state_ == State::Stopped) return;
  ++generation_;
  lookup_.Cancel();
  const bool wasReady = state_ == State::Ready;
  if (state_ != State::Down && !stopping_) health_.Failed(mark_, err);
  if (wasReady) figures_.open.fetch_sub(1, std::memory_order_relaxed);
  forgetSocket();
  conn_.reset();
  prepared_.clear();
  preparations_ = 0;
  writing_ = false;
  state_ = State::Down;
  broken_ = err;
  pause_ = std::clamp(pause_ * 2, kFirstPause, kLongestPause);
  if (wasReady) pause_ = std::chrono::milliseconds{0};  // it was up: try again at once
  nextAttempt_ = Clock::now() + pause_;
  std::deque<std::unique_ptr<Statement>> failed = std::move(queue_);
  queue_.clear();
  for (auto& st : failed) answer(*st, Reply{{}, err, {}});
  if (!listen_.empty() && !stopping_) {
    asio::co_spawn(io_, reconnect(generation_), asio::detached);
  }
}

Sessions::Sessions(const std::vector<asio::io_context*>& contexts, std::size_t most,
                   const Config& config, std::shared_ptr<Monitor> monitor) {
  most = std::max<std::size_t>(most, 1);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i < most) sessions_.push_back(std::make_unique<Session>(*contexts[i], config, monitor));
    byContext_.emplace_back(contexts[i], sessions_[i % sessions_.size()].get());
  }
}

bool Session::Here(const asio::any_io_executor& ex) const {
  return &asio::query(ex, asio::execution::context) == &io_;
}

Session* Sessions::Find(const asio::any_io_executor& ex) const {
  const asio::execution_context* context = &asio::query(ex, asio::execution::context);
  for (const auto& [io, session] : byContext_) {
    if (context == io) return session;
  }
  return nullptr;
}

std::vector<Session*> Sessions::All() const {
  std::vector<Session*> all;
  for (const auto& session : sessions_) all.push_back(session.get());
  return all;
}

void Sessions::Stop() {
  for (auto& session : sessions_) session->Stop();
}

}  // namespace accrual::pg
