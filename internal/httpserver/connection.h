#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "internal/httpserver/handler.h"
#include "internal/pkg/context/context.h"

namespace accrual::httpserver {

// A connection's socket, bound to the one io_context (and so the one thread)
// that runs the connection from accept to close: no strand and no type-erased
// executor sits between its operations and their completions.
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// A connection is new until its first request byte arrives, active from then
// until the answer is written, idle between requests; the server's closer and
// the connection move it between states only by compare-and-swap.
enum ConnState : int { kNew, kActive, kIdle, kClosed };

// Conn is one accepted connection, shared by its session, the server's set of
// open connections and, while a handler runs, the watch for the client going.
// Only state is touched from other threads; the rest belongs to the
// connection's own thread.
struct Conn {
  explicit Conn(Socket s) : sock(std::move(s)), opened(std::chrono::steady_clock::now()) {}

  Socket sock;
  std::atomic<int> state{kNew};
  const std::chrono::steady_clock::time_point opened;

  // The running request's context, made when the handler first asks for it;
  // only then is the client watched, since nothing else learns of its going.
  std::optional<context::Context> requestContext;
  // Bumped whenever a watch for the client's going ends, so that a wake-up
  // already on its way finds itself stale.
  unsigned watchGeneration = 0;
  bool watching = false;
  char peeked = 0;  // where the watch peeks at the next request's first byte
  // The watch saw the client's end of stream, or a reset: nothing more can
  // come, and after the answer the connection ends. Its read has used up the
  // socket's last readiness, so a read would wait for good.
  bool clientEnded = false;
  // Counts the requests read, so that a watch put off until the handler
  // waits can tell whether its request is still the one running.
  unsigned requestSerial = 0;
  // Whether the last read reported the socket empty (see EmptyAwareBuffer):
  // then a reset may hide behind it until the socket is waited on or written.
  bool readEmptied = false;
};

// Serves the requests of one connection in turn, from its first byte to its
// close, then closes it. draining, once set, makes every answer close its
// connection. handler must outlive the returned coroutine.
boost::asio::awaitable<void> ServeConnection(std::shared_ptr<Conn> conn, const Handler& handler,
                                             const std::atomic<bool>& draining);

}  // namespace accrual::httpserver
