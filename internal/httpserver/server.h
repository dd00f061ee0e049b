#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/handler.h"
#include "internal/pkg/errs/errs.h"

namespace accrual::httpserver {

// ErrServerClosed ends serving after the listener was closed by Shutdown.
extern const errs::Error ErrServerClosed;

// Listen opens acceptor on address ("host:port"; an empty host means every
// interface, both IPv6 and IPv4 where the system allows). A host name is
// resolved here, once. The error reads like "listen tcp :8080: bind: address
// already in use".
errs::Error Listen(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address);

// Server speaks HTTP/1.x on an accepted listener and hands every request to
// one handler. It runs thread per core: each io_context it is given is meant
// to be run by one thread, accepted connections are spread over them in turn,
// and a connection stays on its io_context from accept to close, as a
// coroutine that needs no strand. An idle connection holds memory, not a
// thread.
class Server {
 public:
  // Serves on one io_context, which must be run by one thread.
  Server(boost::asio::io_context& ioc, Handler handler);
  // Serves on several, each run by a thread of its own; the first accepts.
  Server(std::vector<boost::asio::io_context*> contexts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on acceptor (which must use the first io_context) and
  // returns at once. done receives the error that ends serving:
  // ErrServerClosed after Shutdown.
  void Serve(boost::asio::ip::tcp::acceptor acceptor, std::function<void(errs::Error)> done);

  // Stops accepting, lets running requests finish (their answers close the
  // connection) and closes idle connections, waiting until none is left or
  // timeout passed ("context deadline exceeded"). Blocks the calling thread,
  // which must not be one that runs the server's io_contexts.
  errs::Error Shutdown(std::chrono::milliseconds timeout);

  // Connections open now, for tests.
  std::size_t ConnectionCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Raises the soft limit of open files to the hard limit, so that many idle
// clients do not exhaust descriptors.
void RaiseOpenFileLimit();

// The system's message for ec, starting in lower case as the server's own
// diagnostics do ("address already in use").
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace accrual::httpserver
