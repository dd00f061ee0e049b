// Hand-written: the wire tests must see every byte as sent, which a client library would hide.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace accrual::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Response is one HTTP response as read off the wire.
struct Response {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  Headers headers;   // in order received, values without the blanks around them
  std::string body;  // a chunked body decoded
  std::string raw;   // the response's bytes as received
  // The first value of the named header (ASCII case ignored); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Whether the server said it closes the connection after this response.
  bool Closes() const;
};

// What the reader of a response knows or demands beyond the bytes.
struct Expect {
  // The request was HEAD: no body follows, whatever the headers say.
  bool head = false;
  // Only what the service itself sends counts as well-formed: HTTP/1.1, and
  // every body framed by Content-Length. Off, any HTTP/1.x framing is read.
  bool strict = false;
};

enum class Parse {
  kDone,       // a whole response
  kNeedMore,   // a response so far; more bytes will tell
  kMalformed,  // no HTTP response, or one cut short by the end of the stream
};

// Parses the response at the start of buf into out; on kDone, used is how many
// bytes of buf it took. eof says that no more bytes will come, which ends a
// body framed by the close. A body comes by Content-Length, chunked, until
// the close, or not at all (1xx, 204, 304 and answers to HEAD).
Parse ParseResponse(std::string_view buf, bool eof, const Expect& expect, Response& out,
                    std::size_t& used);

}  // namespace accrual::httpclient
