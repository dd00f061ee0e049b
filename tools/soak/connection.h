#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace soak {

using Millis = std::chrono::milliseconds;

// Response is one HTTP response as read off the wire.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  // The first value of the named header (ASCII case ignored); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Whether the server said it closes the connection after this response.
  bool Closes() const;
};

// How a read ended.
enum class ReadEnd {
  kResponse,   // a whole response was read
  kClosed,     // the server closed (or reset) before the first byte of a response
  kTimeout,    // nothing complete arrived in time
  kMalformed,  // bytes that are no HTTP/1.1 response, or a close in the middle of one
};

// Connection is a plain blocking TCP client to 127.0.0.1 that writes raw
// requests and reads responses framed by Content-Length. It keeps bytes that
// arrive past one response for the next read, so keep-alive works.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to 127.0.0.1:port; connected() is false on failure, and
  // refused() tells whether nothing was listening.
  static Connection Open(uint16_t port);

  bool connected() const { return fd_ >= 0; }
  bool refused() const { return refused_; }
  int fd() const { return fd_; }

  // Writes all of data; false when the peer is gone.
  bool Send(std::string_view data);
  // Ends our sending side; reading still works.
  void ShutdownWrite();
  ReadEnd Read(Response& out, Millis timeout);
  // True when the peer closes within timeout without sending anything more.
  bool ClosedQuietly(Millis timeout);
  void Close();

 private:
  // Appends what arrives to buf_: 1 bytes read, 0 end of stream, -1 error or timeout.
  int fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool refused_ = false;
  std::string buf_;
};

// A request with Host and, when a body is given or a content type is set,
// Content-Length. An empty contentType leaves the header out.
std::string BuildRequest(std::string_view method, std::string_view target,
                         std::string_view contentType = {}, std::string_view body = {});

// A loopback port that was free when asked.
uint16_t FreePort();

}  // namespace soak
