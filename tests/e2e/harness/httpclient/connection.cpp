#include "tests/e2e/harness/httpclient/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <string>
#include <utility>

namespace accrual::httpclient {

Connection::~Connection() { Close(); }

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      error_(other.error_),
      refused_(other.refused_),
      buf_(std::move(other.buf_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    // Taking the descriptor leaves -1 behind, so the moved-from object's destructor closes
    // nothing.
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    refused_ = other.refused_;
    buf_ = std::move(other.buf_);
  }
  return *this;
}

Connection Connection::Open(uint16_t port) {
  Connection c;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    c.error_ = errno;
    return c;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    c.error_ = errno;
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
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end the
    // process; here it comes back as an error and Send returns false.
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

int Connection::fill(Millis timeout) {
  if (fd_ < 0) return -1;
  // Fixed once, so a wait interrupted by a signal resumes with the time that remains instead of
  // starting over.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return 1;
  }
}

ReadEnd Connection::Read(Response& out, Millis silence, const Expect& expect) {
  if (fd_ < 0) return ReadEnd::kClosed;
  bool eof = false;
  // Parsing comes before waiting, so a response already whole in buf_ returns without touching the
  // socket.
  for (;;) {
    std::size_t used = 0;
    switch (ParseResponse(buf_, eof, expect, out, used)) {
      case Parse::kDone:
        buf_.erase(0, used);
        return ReadEnd::kResponse;
      case Parse::kMalformed:
        return eof && buf_.empty() ? ReadEnd::kClosed : ReadEnd::kMalformed;
      case Parse::kNeedMore:
        break;
    }
    const int got = fill(silence);
    if (got < 0) return ReadEnd::kTimeout;
    // With eof set the parser no longer answers kNeedMore, so the next turn ends the loop:
    // kResponse for a body framed by the close, kClosed if nothing was buffered, otherwise
    // kMalformed.
    if (got == 0) eof = true;
  }
}

bool Connection::ClosedByPeer(Millis timeout) {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int got = fill(left);
    if (got == 0) return true;
    if (got < 0) return false;
  }
}

namespace {

// Test ports come from below the kernel's ephemeral range (32768 and up by
// default), where no client's connection is given a local port, and each is
// claimed for the life of the process that asked by a lock on a file of its
// own: test processes running at once never pick the same one.
constexpr uint16_t kFirstTestPort = 20000;
constexpr uint16_t kTestPorts = 10000;

// The lock on port's file, held open; -1 when another process holds it.
int claim(uint16_t port) {
  static const std::string dir = [] {
    std::string d = "/tmp/accrual-test-ports";
    // Shared by every user's tests: the mode is set past the umask.
    if (::mkdir(d.c_str(), 01777) == 0) ::chmod(d.c_str(), 01777);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  // Read-only: a lock file another user made is still one to lock.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

uint16_t FreePort() {
  static std::mutex mu;
  static std::minstd_rand next(static_cast<unsigned>(::getpid()) * 7919u + 1);
  std::lock_guard lock(mu);
  for (int tries = 0; tries < 4 * kTestPorts; ++tries) {
    const auto port = static_cast<uint16_t>(kFirstTestPort + next() % kTestPorts);
    const int lock = claim(port);
    if (lock < 0) continue;
    if (bindable(port)) return port;  // the lock stays held until the process ends
    ::close(lock);                    // another program's: left to it
  }
  return 0;
}

}  // namespace accrual::httpclient
