// The server: accepting connections and spreading them over the I/O threads,
// keeping the set of open connections, and the graceful shutdown. What
// happens on one connection is in connection.cpp.
#include "internal/httpserver/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>
#include <unordered_set>
#include <utility>

#include "internal/httpserver/connection.h"
#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/text/write_all.h"

namespace accrual::httpserver {

const errs::Error ErrServerClosed = errs::Error::New("http: Server closed");

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A connection that has sent nothing for this long counts as idle at shutdown.
constexpr auto kNewConnGrace = std::chrono::seconds(5);

// Makes an awaited operation return its error code as part of a tuple instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;

}  // namespace

// Shared by the Server, the accept loop and the completion handler of each connection, so it lives
// until the last of them is done, even if the Server object goes first.
struct Server::State : std::enable_shared_from_this<Server::State> {
  State(std::vector<asio::io_context*> c, Handler h)
      : contexts(std::move(c)), handler(std::move(h)) {}

  const std::vector<asio::io_context*> contexts;
  const Handler handler;
  std::atomic<bool> draining{false};
  std::unique_ptr<Acceptor> acceptor;
  std::function<void(errs::Error)> done;
  // Kept by the accept loop once it has returned: its last accept, cancelled
  // by the close, holds a socket of another io_context until it completes.
  std::promise<void> acceptLoopEnded;
  // Taken from the promise at construction, so it must be declared after it. Being shared, it can
  // be waited on by more than one call of Shutdown.
  std::shared_future<void> acceptLoopDone = acceptLoopEnded.get_future().share();

  mutable locks::Mutex mu;  // held only to insert, erase or copy
  std::unordered_set<std::shared_ptr<Conn>> conns GUARDED_BY(mu);

  asio::awaitable<void> acceptLoop();
  void closeIdle(Clock::time_point now);
};

// Accepts until the acceptor is closed, starting one coroutine per connection. It runs on the
// first io_context, while the connections run on the one chosen for them.
asio::awaitable<void> Server::State::acceptLoop() {
  auto self = shared_from_this();
  auto pause = std::chrono::milliseconds(5);
  std::size_t next = 0;
  for (;;) {
    asio::io_context& home = *contexts[next];
    // The new socket is bound to home from the start, so its later operations complete on that
    // io_context and not on the accepting one.
    auto [ec, sock] = co_await acceptor->async_accept(home, kTuple);
    if (ec) {
      // Closing the acceptor cancels the pending accept. The is_open check also ends the loop when
      // the close came while it was waiting to retry after another error.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
      std::string line = "http: Accept error: " + ErrorText(ec) + "; retrying in " +
                         std::to_string(pause.count()) + "ms\n";
      text::WriteAll(STDERR_FILENO, line);
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await timer.async_wait(kTuple);
      // Repeated failures wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time; one
      // successful accept sets the wait back to 5 ms.
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    next = (next + 1) % contexts.size();
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(std::move(sock));
    {
      // Inserted before the coroutine is spawned: home may run on another thread, and a connection
      // that ended first would be erased before it was inserted, then stay in the set and keep
      // Shutdown waiting.
      locks::MutexLock lock(&mu);
      conns.insert(c);
    }
    // Runs however the coroutine ends, by return or by exception, so the connection always leaves
    // the set. The exception itself is dropped.
    asio::co_spawn(home, ServeConnection(c, handler, draining), [self, c](std::exception_ptr) {
      locks::MutexLock lock(&self->mu);
      self->conns.erase(c);
    });
  }
  // Called before the promise is set, so when Shutdown sees the loop ended, done has already
  // returned.
  if (done) done(ErrServerClosed);
  acceptLoopEnded.set_value();
}

void Server::State::closeIdle(Clock::time_point now) {
  // Works on a copy so that mu is not held during the loop; the shared pointers keep connections
  // alive that end meanwhile.
  std::vector<std::shared_ptr<Conn>> snapshot;
  {
    locks::MutexLock lock(&mu);
    snapshot.assign(conns.begin(), conns.end());
  }
  for (auto& c : snapshot) {
    int s = c->state.load();
    // A new connection gets time to send its first request: one opened 3 seconds ago is passed
    // over now and taken by a round at least 2 seconds later.
    bool take = s == kIdle || (s == kNew && now - c->opened >= kNewConnGrace);
    // The exchange succeeds only if the state is still the one just read. If the connection has
    // moved on meanwhile, for instance to serving a request, it is left alone.
    if (!take || !c->state.compare_exchange_strong(s, kClosed)) continue;
    // The socket is used by a coroutine on its own io_context, so it must be closed there and not
    // from the thread calling Shutdown.
    asio::post(c->sock.get_executor(), [c] {
      boost::system::error_code ec;
      c->sock.shutdown(Socket::shutdown_both, ec);
      c->sock.close(ec);
    });
  }
}

Server::Server(asio::io_context& ioc, Handler handler)
    : Server(std::vector<asio::io_context*>{&ioc}, std::move(handler)) {}

Server::Server(std::vector<asio::io_context*> contexts, Handler handler)
    : state_(std::make_shared<State>(std::move(contexts), std::move(handler))) {}

Server::~Server() = default;

void Server::Serve(tcp::acceptor acceptor, std::function<void(errs::Error)> done) {
  asio::io_context& first = *state_->contexts.front();
  state_->acceptor = std::make_unique<Acceptor>(first.get_executor());
  boost::system::error_code ec;
  auto protocol = acceptor.local_endpoint(ec).protocol();
  // Takes the descriptor out of the caller's acceptor and puts it into one with the concrete
  // executor type, so that just one object owns it.
  state_->acceptor->assign(protocol, acceptor.release(), ec);
  state_->done = std::move(done);
  asio::co_spawn(first, state_->acceptLoop(), asio::detached);
}

errs::Error Server::Shutdown(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Set before the acceptor is closed, so that connections learn of the shutdown before the
  // waiting below begins.
  state_->draining.store(true);
  if (state_->acceptor) {
    std::promise<void> closed;
    // The close runs on the accept loop's own thread, since the acceptor must not be used from two
    // at once. The lambda refers to the local promise, so this call must wait for it; on a thread
    // that runs that io_context the wait would never end.
    asio::post(state_->acceptor->get_executor(), [this, &closed] {
      boost::system::error_code ec;
      state_->acceptor->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
    // Until the cancelled accept has completed, its socket belongs to an
    // io_context that the owner may destroy once this returns.
    if (state_->acceptLoopDone.wait_until(deadline) != std::future_status::ready)
      return errs::Error::New("context deadline exceeded");
  }
  auto pause = std::chrono::milliseconds(1);
  // Each round closes idle connections again, as some finish their request or outlast the grace
  // period only later. A closed connection still counts until its coroutine has ended and it is
  // erased. The pause doubles from 1 to 256 ms, then stays at 500 ms.
  for (;;) {
    state_->closeIdle(Clock::now());
    if (ConnectionCount() == 0) return {};
    if (Clock::now() >= deadline) return errs::Error::New("context deadline exceeded");
    // Cut to the time left, so the last sleep does not run far past the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

std::size_t Server::ConnectionCount() const {
  locks::MutexLock lock(&state_->mu);
  return state_->conns.size();
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  // Raising the limit is a best effort: if it cannot be read or is already at its maximum nothing
  // changes, and a failure to set it is not reported.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace accrual::httpserver
