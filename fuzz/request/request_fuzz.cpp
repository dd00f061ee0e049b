// Sends raw bytes to the whole service in process, the way a client would: one
// server with the real route table and handlers, an in-memory rule store and a
// running calculator, listening on a loopback port for the life of the
// process. Each input goes over a fresh connection that the client then
// half-closes; every answer read back until the server closes is checked:
// one status line each, framing that agrees with the headers, and no server
// error other than those the service owns up to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/accrual/app/app.h"
#include "cmd/accrual/router.h"
#include "fuzz/common/check.h"
#include "internal/httpserver/server.h"
#include "internal/pkg/context/context.h"
#include "internal/pkg/text/ascii.h"
#include "internal/store/accruals/inmemory/store.h"

namespace accrual {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Longest wait for the server to answer and close one connection.
constexpr auto kConnectionDeadline = std::chrono::seconds(10);

// The service under test. It is made once and never freed: the I/O threads
// run until the process ends. Held here so leak checks see it as reachable.
struct Service {
  asio::io_context ioc{1};  // the server's one I/O thread runs it alone
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::unique_ptr<app::Instance> instance = app::NewInstance(accruals::inmemory::NewStore());
  httpserver::Router router = accrual::newRouter(*instance);
  httpserver::Server server{ioc, router.AsHandler()};
  unsigned short port = 0;
};

// Starts the service once and gives its port.
unsigned short ServicePort() {
  static Service* const service = [] {
    auto* s = new Service;
    asio::ip::tcp::acceptor acceptor(s->ioc);
    errs::Error err = httpserver::Listen(acceptor, "127.0.0.1:0");
    FUZZ_CHECK(err.ok(), err.message());
    s->port = acceptor.local_endpoint().port();
    context::Context ctx;  // never cancelled: the calculator runs for good
    std::thread([s, ctx] { s->instance->NewCalculator(ctx); }).detach();
    s->server.Serve(std::move(acceptor), [](errs::Error served) {
      FUZZ_CHECK(false, "the server stopped serving: " + served.message());
    });
    std::thread([s] { s->ioc.run(); }).detach();
    return s;
  }();
  return service->port;
}

// What came back on one connection.
struct Exchange {
  std::string received;
  bool reset = false;  // the server reset the connection, so the tail may be lost
};

// Writes input, half-closes, and reads until the server closes, within the
// deadline. Writing and reading are interleaved so that a server that answers
// before reading everything cannot stall the client.
Exchange Converse(std::string_view input) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ServicePort());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
             std::strerror(errno));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  Exchange ex;
  std::size_t sent = 0;
  bool writing = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kConnectionDeadline;
  char chunk[64 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0, "the server neither answered nor closed within the deadline");
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    FUZZ_CHECK(ready >= 0, std::strerror(errno));
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;  // the server is gone
      if (writing && sent == input.size()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        ex.received.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno == ECONNRESET) {
        ex.reset = true;
        break;
      } else {
        FUZZ_CHECK(errno == EAGAIN || errno == EINTR, std::strerror(errno));
      }
    }
  }
  ::close(fd);
  return ex;
}

// Whether each request of input, in order, is a HEAD request, as far as the
// requests can be told apart. A HEAD answer announces a body it does not send.
std::vector<bool> HeadRequests(std::string_view input) {
  std::vector<bool> heads;
  while (!input.empty()) {
    // A dynamic body reserves nothing up front for the length a request claims.
    http::request_parser<http::basic_dynamic_body<boost::beast::flat_buffer>> parser;
    parser.eager(true);
    parser.header_limit(static_cast<std::uint32_t>(-1));
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    while (!parser.is_done() && !input.empty()) {
      std::size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if (ec || used == 0) break;
    }
    if (parser.is_header_done()) heads.push_back(parser.get().method() == http::verb::head);
    if (!parser.is_done()) break;  // a broken or unfinished request ends the stream
  }
  return heads;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The server errors the service answers with on purpose.
bool DocumentedServerError(int status, std::string_view body) {
  if (status == 501) return true;  // a transfer coding the server does not know
  if (status != 500) return false;
  return StartsWith(body, "cannot read request body") || body == "cannot encode accrual\n";
}

// One response head, as read back.
struct Head {
  int version = 0;  // 10 or 11
  int status = 0;
  long long content_length = -1;  // -1 when absent
  bool closes = false;
};

// Parses and checks the head text (without its final empty line).
Head ParseHead(std::string_view text) {
  Head h;
  std::size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  FUZZ_CHECK(line.size() >= 12 && (StartsWith(line, "HTTP/1.1 ") || StartsWith(line, "HTTP/1.0 ")),
             "bad status line: " + std::string(line));
  h.version = line[7] == '1' ? 11 : 10;
  FUZZ_CHECK(IsDigit(line[9]) && IsDigit(line[10]) && IsDigit(line[11]) &&
                 (line.size() == 12 || line[12] == ' '),
             "bad status code: " + std::string(line));
  h.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  bool keepAlive = false;
  bool close = false;
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 2);
    eol = text.find("\r\n");
    std::string_view field = text.substr(0, eol);
    FUZZ_CHECK(!StartsWith(field, "HTTP/"), "a second status line in one head");
    std::size_t colon = field.find(':');
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "bad header: " + std::string(field));
    std::string_view name = field.substr(0, colon);
    for (char c : name) {
      FUZZ_CHECK(c > ' ' && c < 0x7f, "bad header name: " + std::string(field));
    }
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    for (char c : value) {
      FUZZ_CHECK(c != '\r' && c != '\n', "a line break inside a header value");
    }
    const std::string lower = text::LowerAscii(name);
    if (lower == "content-length") {
      FUZZ_CHECK(h.content_length < 0, "two Content-Length headers");
      FUZZ_CHECK(!value.empty() && value.size() < 12, "bad Content-Length");
      h.content_length = 0;
      for (char c : value) {
        FUZZ_CHECK(IsDigit(c), "bad Content-Length: " + std::string(value));
        h.content_length = h.content_length * 10 + (c - '0');
      }
    }
    FUZZ_CHECK(lower != "transfer-encoding", "an answer with a transfer coding");
    if (lower == "connection") {
      close = close || value == "close";
      keepAlive = keepAlive || value == "keep-alive";
    }
  }
  h.closes = h.version == 10 ? !keepAlive : close;
  return h;
}

// Checks every answer in what came back.
void CheckAnswers(std::string_view input, const Exchange& ex) {
  const std::vector<bool> heads = HeadRequests(input);
  std::string_view rest = ex.received;
  std::size_t index = 0;  // of the final answer, matching the request it answers
  bool interim = false;   // a 100 Continue was sent for the current request
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      FUZZ_CHECK(ex.reset, "an answer head without its end: " + std::string(rest.substr(0, 200)));
      return;
    }
    Head h = ParseHead(rest.substr(0, end));
    rest.remove_prefix(end + 4);
    if (h.status / 100 == 1) {
      FUZZ_CHECK(h.status == 100 && !interim, "an unexpected interim answer");
      FUZZ_CHECK(h.content_length < 0, "an interim answer with a body length");
      interim = true;
      continue;
    }
    interim = false;
    FUZZ_CHECK(h.status >= 200 && h.status <= 599, "status out of range");
    std::size_t bodyLength = 0;
    if (h.status == 204 || h.status == 304) {
      FUZZ_CHECK(h.content_length < 0, "a body length on an answer that has no body");
    } else {
      FUZZ_CHECK(h.content_length >= 0, "an answer without Content-Length");
      // Past the requests this side could parse, the server may have read a
      // HEAD request; an answer followed at once by the next one, or by the
      // end, is taken as one.
      bool head = index < heads.size() ? heads[index] : rest.empty() || StartsWith(rest, "HTTP/1.");
      if (!head) bodyLength = static_cast<std::size_t>(h.content_length);
    }
    if (bodyLength > rest.size()) {
      FUZZ_CHECK(ex.reset, "a body shorter than its Content-Length");
      return;
    }
    std::string_view body = rest.substr(0, bodyLength);
    rest.remove_prefix(bodyLength);
    FUZZ_CHECK(h.status < 500 || DocumentedServerError(h.status, body),
               "server error " + std::to_string(h.status) + ": " + std::string(body));
    if (h.closes) {
      FUZZ_CHECK(rest.empty(), "bytes after an answer that closes the connection: " +
                                   std::string(rest.substr(0, 200)));
    }
    ++index;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Exchange ex = Converse(input);
  // FUZZ_DUMP=1 shows what came back, for looking into a failing input.
  static const bool dump = std::getenv("FUZZ_DUMP") != nullptr;
  if (dump)
    std::fprintf(stderr, "received%s:\n%s\n", ex.reset ? " (reset)" : "", ex.received.c_str());
  CheckAnswers(input, ex);
  return 0;
}

}  // namespace accrual
