#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/httpserver/handler.h"
#include "internal/pkg/errs/errs.h"

namespace httpserver {

// ErrServerClosed ends serving after the listener was closed by Shutdown.
extern const errs::Error ErrServerClosed;

// Listen opens acceptor on address ("host:port"; an empty host means every
// interface, both IPv6 and IPv4 where the system allows). A host name is
// resolved here, once. The error reads like "listen tcp :8080: bind: address
// already in use".
errs::Error Listen(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address);

// Server speaks HTTP/1.x on an accepted listener and hands every request to
// one handler. Connections are coroutines on the io_context given, each on a
// strand of its own; an idle connection holds memory, not a thread.
class Server {
 public:
  Server(boost::asio::io_context& ioc, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on acceptor (which must use ioc) and returns at once.
  // done receives the error that ends serving: ErrServerClosed after Shutdown.
  void Serve(boost::asio::ip::tcp::acceptor acceptor, std::function<void(errs::Error)> done);

  // Stops accepting, lets running requests finish (their answers close the
  // connection) and closes idle connections, waiting until none is left or
  // timeout passed ("context deadline exceeded"). Blocks the calling thread,
  // which must not be one that runs ioc.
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

}  // namespace httpserver
