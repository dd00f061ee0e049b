#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace accrual::pg {

// What a look-up of a host name found: its addresses, or why there are none.
struct LookedUp {
  std::vector<std::string> addresses;
  std::string failed;    // empty when addresses were found
  bool lookedUp = true;  // false when no look-up could be made at all
};

// Looks host up, with port as a number; may block for as long as the name
// service takes.
using Resolver = std::function<LookedUp(const std::string& host, const std::string& port)>;

// The system's name service (getaddrinfo).
LookedUp SystemResolve(const std::string& host, const std::string& port);

// NameLookup looks host names up for one io_context, each look-up on a thread
// of its own that nobody waits for: a name service that does not answer then
// holds up neither a connection attempt that gave up waiting nor the
// context's end. (Asio's resolver runs a context's look-ups on one thread of
// the context's, whose end waits for the look-up under way.) Of one host and
// port one look-up runs at a time, and asking again while it runs waits for
// its answer: a name service that never answers costs a thread for each host
// and port, however often the connection tries. No answer is kept for the
// next look-up. Used from its context's thread only; a wait is answered on
// the context (whatever its handler's own executor), and ends early only by
// Cancel.
class NameLookup {
 public:
  explicit NameLookup(boost::asio::io_context& io, Resolver resolve = SystemResolve);
  // Drops the waits; the look-ups under way end on their own threads.
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Completes on the context with what the look-up found; cancelled, with no
  // address and failed saying so.
  template <typename Token>
  auto AsyncLookUp(const std::string& host, const std::string& port, Token&& token) {
    return boost::asio::async_initiate<Token, void(LookedUp)>(
        [this, host, port](auto handler) { start(host, port, std::move(handler)); }, token);
  }

  // Answers every wait at once as cancelled.
  void Cancel();

 private:
  struct Running;
  void start(const std::string& host, const std::string& port,
             boost::asio::any_completion_handler<void(LookedUp)> handler);

  boost::asio::io_context& io_;
  const Resolver resolve_;
  // A look-up's state by host and port, shared with its thread.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Running>> running_;
};

}  // namespace accrual::pg
