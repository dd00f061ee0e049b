/*
 * Turns a host and port in text form into a listening TCP acceptor, or into an error that names
 * the address. Listen checks the text, then hands endpoints to openOn until one listens. openOn
 * records its current step in op for the error text and closes the acceptor on failure, so that
 * the next endpoint can open it again. Name lookup blocks the calling thread.
 */
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <string>

#include "internal/httpserver/server.h"
#include "internal/pkg/text/ascii.h"

namespace accrual::httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string ErrorText(const boost::system::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = text::LowerAscii(s[0]);
  return s;
}

namespace {

errs::Error listenError(std::string_view address, std::string_view op,
                        const boost::system::error_code& ec) {
  std::string msg = "listen tcp ";
  msg += address;
  msg += ": ";
  if (!op.empty()) {
    msg += op;
    msg += ": ";
  }
  msg += ErrorText(ec);
  return errs::Error::New(std::move(msg));
}

errs::Error addressError(std::string_view address, std::string_view why) {
  std::string msg = "listen tcp ";
  msg += address;
  msg += ": address ";
  msg += address;
  msg += ": ";
  msg += why;
  return errs::Error::New(std::move(msg));
}

// Opens, binds and listens; on failure the acceptor is left closed.
boost::system::error_code openOn(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool dualStack,
                                 std::string_view& op) {
  boost::system::error_code ec;
  op = "socket";
  acceptor.open(ep.protocol(), ec);
  if (ec) return ec;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Both options are best effort: a failure to set one is dropped and the bind still goes ahead.
  ec.clear();
  op = "bind";
  acceptor.bind(ep, ec);
  if (!ec) {
    op = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    // A separate code keeps the close from overwriting the failure held in ec.
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

errs::Error Listen(tcp::acceptor& acceptor, std::string_view address) {
  // Splitting at the last colon turns [::1]:80 into [::1] and 80, while ::1:80 leaves ::1 without
  // brackets and is refused.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return addressError(address, "missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return addressError(address, "too many colons in address");
  }

  unsigned portNumber = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  bool numeric = perr == std::errc() && end == port.data() + port.size() && !port.empty();
  // 70000 parses, but the cast below would wrap it to 4464. A port such as http, or one too large
  // for unsigned, is not numeric and goes to the resolver.
  if (numeric && portNumber > 65535) return addressError(address, "invalid port");

  std::string_view op;
  boost::system::error_code ec;
  if (host.empty() && numeric) {
    auto port16 = static_cast<unsigned short>(portNumber);
    ec = openOn(acceptor, tcp::endpoint(tcp::v6(), port16), true, op);
    // IPv4 is tried only when the IPv6 socket could not be opened; a failed bind, as for a port in
    // use, is reported at once.
    if (ec && op == "socket") ec = openOn(acceptor, tcp::endpoint(tcp::v4(), port16), false, op);
    return ec ? listenError(address, op, ec) : errs::Error();
  }

  tcp::resolver resolver(acceptor.get_executor());
  auto flags = tcp::resolver::passive;
  if (numeric) flags |= tcp::resolver::numeric_service;
  auto results = resolver.resolve(host, port, flags, ec);
  if (ec) return listenError(address, "lookup " + host, ec);
  for (const auto& entry : results) {
    ec = openOn(acceptor, entry.endpoint(), false, op);
    if (!ec) return {};
  }
  // With no entries the loop leaves ec clear, so a failure has to be put in.
  if (!ec) ec = asio::error::host_not_found;
  return listenError(address, op, ec);
}

}  // namespace accrual::httpserver
