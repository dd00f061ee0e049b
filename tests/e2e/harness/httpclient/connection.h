// Hand-written: the wire tests must see every byte as sent, which a client library would hide.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/e2e/harness/httpclient/response.h"

namespace accrual::httpclient {

using Millis = std::chrono::milliseconds;

// How a read ended.
enum class ReadEnd {
  kResponse,   // a whole response was read
  kClosed,     // the server closed (or reset) before the first byte of a response
  kTimeout,    // the server fell silent before the response was whole
  kMalformed,  // bytes that are no HTTP response, or a close in the middle of one
};

// Connection is a plain blocking TCP client to 127.0.0.1 that writes raw bytes
// and reads responses. It keeps bytes that arrive past one response for the
// next read, so keep-alive works.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to 127.0.0.1:port; connected() is false on failure, error()
  // holds its errno and refused() tells whether nothing was listening.
  static Connection Open(uint16_t port);

  bool connected() const { return fd_ >= 0; }
  bool refused() const { return refused_; }
  int error() const { return error_; }
  int fd() const { return fd_; }
  // Bytes received and not yet read as a response.
  std::string_view buffered() const { return buf_; }

  // Writes all of data; false when the peer is gone.
  bool Send(std::string_view data);
  // Ends our sending side; reading still works.
  void ShutdownWrite();
  // Reads the next response; silence is the longest wait for more bytes. On
  // any end but kResponse, out holds whatever was parsed so far.
  ReadEnd Read(Response& out, Millis silence, const Expect& expect = {});
  // True when the peer closes the connection (end of stream or reset) within
  // timeout; bytes that come meanwhile are kept for Read.
  bool ClosedByPeer(Millis timeout);
  void Close();

 private:
  // Appends what arrives to buf_: 1 bytes read, 0 end of stream (a reset or
  // any other failure of the connection counts as one), -1 timeout.
  int fill(Millis timeout);

  int fd_ = -1;
  int error_ = 0;
  bool refused_ = false;
  std::string buf_;
};

// A loopback port that was free when asked and that no other test process is
// given while this one runs; 0 when none could be had.
uint16_t FreePort();

}  // namespace accrual::httpclient
