#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;

// ServiceOptions shapes how a Service starts the binary.
struct ServiceOptions {
  // Arguments after "-a <address>".
  std::vector<std::string> args;
  // Environment entries set for the child; RUN_ADDRESS, DATABASE_URI and
  // LOG_LEVEL are removed from the inherited environment unless set here.
  Headers env;
  // The -a value; empty means 127.0.0.1 on a free port.
  std::string address;
  // Whether the constructor waits until the port accepts connections.
  bool wait_ready = true;
  // When positive, the child's limit of open files (soft and hard).
  int max_open_files = 0;
};

// Service is the built binary running as a child process on a loopback port,
// its standard error kept in a temporary file. The destructor kills it if it
// still runs.
class Service {
 public:
  explicit Service(ServiceOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status, 128+signal when killed by a signal, or -1 when it still
  // runs after timeout.
  int Wait(std::chrono::seconds timeout);
  // Everything written to standard error so far.
  std::string Stderr() const;
  // Waits until Stderr() contains text; false after timeout.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string stderrPath_;
  bool exited_ = false;
  int status_ = 0;
};

// Response is one parsed HTTP response.
struct Response {
  int status = 0;
  std::string reason;
  Headers headers;  // in order received
  std::string body;
  std::string raw;  // the response's bytes as received
  // The first value of header name (ASCII case ignored); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Conn is a raw TCP client to 127.0.0.1:port. Reads fail the test (and return
// a Response with status 0) after a 15 s silence.
class Conn {
 public:
  explicit Conn(uint16_t port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends all of raw; false when the peer refused it.
  bool Send(std::string_view raw);
  // Reads the next response: status line, headers, then a body by
  // Content-Length, chunked, or none for 1xx, 204, 304 and when head is true.
  Response ReadResponse(bool head = false);
  // True when the peer closed the connection (EOF or reset) within timeout.
  // Bytes received meanwhile are kept for ReadResponse.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Closes our end.
  void Close();
  // Waits until the server has taken everything sent so far off its socket
  // (its receive queue on this loopback connection is empty); false after
  // timeout.
  bool WaitUntilPeerRead(std::chrono::milliseconds timeout) const;
  // Waits until the server has accepted this connection; false after timeout.
  bool WaitUntilAccepted(std::chrono::milliseconds timeout) const;

 private:
  // The server's end of this connection as the kernel lists it.
  struct PeerSocket {
    unsigned long unread;  // bytes not yet taken by the server
    bool accepted;         // whether the server holds it (not just its backlog)
  };
  std::optional<PeerSocket> peerSocket() const;
  // Appends what arrives to buf_; false on EOF, error or timeout.
  bool fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buf_;
};

// Sends one request with Content-Length (and Host) on a fresh connection and
// reads its response.
Response Do(uint16_t port, std::string_view method, std::string_view target,
            std::string_view body = "", Headers headers = {});

// A loopback port free at the time of the call.
uint16_t FreePort();

// Waits until something accepts connections on the loopback port; false after
// timeout.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace e2e
