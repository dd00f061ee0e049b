#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/e2e/harness/database.h"
#include "tests/e2e/harness/httpclient/connection.h"
#include "tests/e2e/harness/httpclient/response.h"

namespace accrual::e2e {

// The tests read answers, and pick ports, with the client the soak tool shares.
using Headers = httpclient::Headers;
using Response = httpclient::Response;
using httpclient::FreePort;

// ServiceOptions shapes how a Service starts the binary.
struct ServiceOptions {
  // Arguments after "-a <address>".
  std::vector<std::string> args;
  // Environment entries set for the child; RUN_ADDRESS, DATABASE_URI and
  // LOG_LEVEL (and QUEUE_MEMORY_MIB, IO_THREADS) are removed from the inherited environment unless
  // set here.
  Headers env;
  // The -a value; empty means 127.0.0.1 on a free port.
  std::string address;
  // Whether the constructor waits until the port accepts connections.
  bool wait_ready = true;
  // When positive, the child's limit of open files (soft and hard).
  int max_open_files = 0;
  // The database the service keeps its state in, shared with every Service
  // given the same one; not owned. When null, in database mode (see
  // DatabaseMode) the Service makes a schema of its own unless args or env
  // already name a database; otherwise it keeps its state in memory.
  const Database* database = nullptr;
};

// Service is the built binary running as a child process on a loopback port,
// its standard error kept in a temporary file. The destructor kills it if it
// still runs, then drops the schema it made for itself, if any. In a test
// already skipped it starts nothing.
//
// When ACCRUAL_E2E_PROXY holds a command, a checking proxy runs in front of
// the service and port() is the proxy's: the command's "{listen}" stands for
// the proxy's port and "{upstream}" for the service's. Every line the proxy
// writes with "violation:" in it fails the test when the Service ends.
class Service {
 public:
  explicit Service(ServiceOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  uint16_t port() const { return proxyPid_ > 0 ? proxyPort_ : port_; }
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
  // How one start went: listening, not waited for (wait_ready false), ended
  // before it listened, or neither within the start's time.
  enum class Started { kListening, kNotWaited, kExited, kTimedOut };
  Started start(const ServiceOptions& opts);

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string stderrPath_;
  // The checking proxy, when ACCRUAL_E2E_PROXY asks for one.
  void startProxy(const std::string& command, bool waitReady);
  void stopProxy();
  pid_t proxyPid_ = -1;
  uint16_t proxyPort_ = 0;
  std::string proxyLogPath_;
  bool exited_ = false;
  int status_ = 0;
  std::unique_ptr<Database> ownDatabase_;
};

// Conn is a raw TCP client to 127.0.0.1:port. A refused connection, and a read
// that ends before the whole response or after a 15 s silence, fail the test
// (and a read returns a Response with status 0) unless the Conn is quiet;
// failed() tells either way.
class Conn {
 public:
  explicit Conn(uint16_t port, bool quiet = false);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return conn_.connected(); }
  // Whether connecting or a read so far fell short.
  bool failed() const { return failed_; }
  int fd() const { return conn_.fd(); }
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
  // Waits until the server's socket holds exactly unread bytes not yet taken
  // (an end of stream counts as one); false after timeout.
  bool WaitUntilPeerHolds(unsigned long unread, std::chrono::milliseconds timeout) const;
  // Closes our end with a reset and waits until the server's end has
  // received it; false after timeout.
  bool Reset(std::chrono::milliseconds timeout);

 private:
  // The server's end of this connection as the kernel lists it.
  struct PeerSocket {
    unsigned long unread;  // bytes not yet taken by the server
    bool accepted;         // whether the server holds it (not just its backlog)
  };
  std::optional<PeerSocket> peerSocket() const;
  // How /proc/net/tcp names the server's end of this connection, or empty.
  std::string peerKey() const;
  static std::optional<PeerSocket> findPeer(const std::string& key);
  // Notes a shortfall, and fails the test unless quiet.
  void fail(const std::string& what);
  httpclient::Connection conn_;
  bool quiet_ = false;
  bool failed_ = false;
};

// Sends one request with Content-Length (and Host) on a fresh connection and
// reads its response.
Response Do(uint16_t port, std::string_view method, std::string_view target,
            std::string_view body = "", Headers headers = {});

// Like Do, but a connection refused, reset or closed before the whole answer
// gives nothing instead of failing the test: for a service that may be killed
// meanwhile.
std::optional<Response> TryDo(uint16_t port, std::string_view method, std::string_view target,
                              std::string_view body = "", Headers headers = {});

// Waits until something accepts connections on the loopback port; false after
// timeout.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace accrual::e2e
