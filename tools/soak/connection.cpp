#include "tools/soak/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "internal/pkg/text/ascii.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a response head (without its final blank line); false when it is
// not one.
bool parseHead(std::string_view head, Response& out) {
  auto eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  if (statusLine.size() < 12 || statusLine.substr(0, 9) != "HTTP/1.1 ") return false;
  int status = 0;
  auto [end, ec] = std::from_chars(statusLine.data() + 9, statusLine.data() + 12, status);
  if (ec != std::errc() || end != statusLine.data() + 12) return false;
  out.status = status;
  out.headers.clear();
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    out.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::EqualFoldAscii(k, name)) return v;
  return {};
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::EqualFoldAscii(k, name)) return true;
  return false;
}

bool Response::Closes() const { return text::EqualFoldAscii(Header("Connection"), "close"); }

Connection::~Connection() { Close(); }

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), refused_(other.refused_), buf_(std::move(other.buf_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    refused_ = other.refused_;
    buf_ = std::move(other.buf_);
  }
  return *this;
}

Connection Connection::Open(uint16_t port) {
  Connection c;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return c;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    c.refused_ = errno == ECONNREFUSED;
    ::close(fd);
    return c;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.fd_ = fd;
  return c;
}

bool Connection::Send(std::string_view data) {
  if (fd_ < 0) return false;
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Connection::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

int Connection::fill(Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return -1;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) return 0;
    if (n < 0) return -1;
    if (n == 0) return 0;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return 1;
  }
}

ReadEnd Connection::Read(Response& out, Millis timeout) {
  if (fd_ < 0) return ReadEnd::kClosed;
  const auto deadline = Clock::now() + timeout;
  std::size_t headEnd;
  while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
    int got = fill(deadline);
    if (got < 0) return ReadEnd::kTimeout;
    if (got == 0) return buf_.empty() ? ReadEnd::kClosed : ReadEnd::kMalformed;
  }
  if (!parseHead(std::string_view(buf_).substr(0, headEnd), out)) return ReadEnd::kMalformed;
  std::size_t length = 0;
  if (out.status != 204 && out.status / 100 != 1) {
    std::string text = out.Header("Content-Length");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      return ReadEnd::kMalformed;
  }
  const std::size_t total = headEnd + 4 + length;
  while (buf_.size() < total) {
    int got = fill(deadline);
    if (got < 0) return ReadEnd::kTimeout;
    if (got == 0) return ReadEnd::kMalformed;
  }
  out.body.assign(buf_, headEnd + 4, length);
  buf_.erase(0, total);
  return ReadEnd::kResponse;
}

bool Connection::ClosedQuietly(Millis timeout) {
  if (fd_ < 0) return true;
  return buf_.empty() && fill(Clock::now() + timeout) == 0;
}

std::string BuildRequest(std::string_view method, std::string_view target,
                         std::string_view contentType, std::string_view body) {
  std::string out;
  out.reserve(128 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  if (!contentType.empty()) out.append("Content-Type: ").append(contentType).append("\r\n");
  if (!body.empty() || !contentType.empty() || method == "POST")
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace soak
