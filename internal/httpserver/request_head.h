#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace accrual::httpserver {

// HeadStore keeps one request's method, target, header lines and body in
// buffers that belong to the connection and keep their capacity from one
// request to the next: after the first few requests a head costs no
// allocation. Beast's own field container is not used because it refuses a
// single value past 64 KiB, and one header here may take the whole 1 MiB.
struct HeadStore {
  struct Field {
    std::uint32_t name, nameSize, value, valueSize;  // offsets into bytes
  };
  std::string bytes;  // method, target, then each name and value
  std::uint32_t methodSize = 0, targetSize = 0;
  std::vector<Field> fields;
  std::string body;
  int hostLines = 0;
  std::uint32_t hostField = 0;   // the first Host line's index in fields
  bool connectionClose = false;  // whether a Connection line names "close"

  void clear() {
    bytes.clear();
    fields.clear();
    body.clear();
    methodSize = targetSize = 0;
    hostLines = 0;
    connectionClose = false;
  }
};

// RequestHead parses one request on top of Beast's low-level parser, keeping
// what it reads in a HeadStore. The body is kept or, when skipped, dropped.
class RequestHead final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestHead(HeadStore& store) : store_(store) { store_.clear(); }

  std::string_view method() const { return {store_.bytes.data(), store_.methodSize}; }
  std::string_view target() const {
    return {store_.bytes.data() + store_.methodSize, store_.targetSize};
  }
  int version() const { return version_; }
  bool isHead() const { return verb_ == boost::beast::http::verb::head; }
  std::string& body() { return store_.body; }
  void discardBody() { discard_ = true; }

  // The first value of the named header (ASCII case ignored), trimmed.
  std::string_view header(std::string_view name) const;
  // Whether a Transfer-Encoding line was taken (one the parser refused is not).
  bool hasTransferEncoding() const;
  // Whether the transfer codings, all lines taken as one list, are exactly
  // "chunked": the only coding this server can take off a body.
  bool onlyChunked() const;
  // Whether the request names its host as its version asks: exactly one
  // valid Host, which only an HTTP/1.0 request may leave out.
  bool hostValid() const;
  // Whether the connection may go on after this request as its version and
  // Connection lines say. A "close" wins over a "keep-alive" beside it, which
  // the parser's own answer lets through for HTTP/1.0.
  bool keepAlive() const { return keep_alive() && !store_.connectionClose; }

 private:
  void on_request_impl(boost::beast::http::verb verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code&) override;
  std::size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                 boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  std::string_view fieldName(const HeadStore::Field& f) const {
    return {store_.bytes.data() + f.name, f.nameSize};
  }
  std::string_view fieldValue(const HeadStore::Field& f) const {
    return {store_.bytes.data() + f.value, f.valueSize};
  }

  HeadStore& store_;
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  int version_ = 11;
  bool discard_ = false;
};

// Request heads, request line included, may take this many bytes.
constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;

// Drops the empty lines (CRLF, or a bare LF) at the front of buf, which a
// client may send before a request, after a body for instance; false when
// nothing else is there yet: buf is empty, or holds the CR of an empty line
// whose LF is still to come.
bool DropEmptyLines(boost::beast::flat_buffer& buf);

// MinorVersionLowering lowers HTTP/1.2 to 1.9 to 1.1 in the request line at
// the front of a connection's unread bytes, until the parser has taken the
// line: a later minor version of the same protocol is served as 1.1, and
// Beast's parser knows only 1.0 and 1.1. The parser refuses a later version as
// soon as it has come, even before the rest of the line, so it is lowered as
// soon as it has come, however the reads cut the line. Applied again after
// every read; each byte of the line is searched for its end once.
class MinorVersionLowering {
 public:
  void Apply(boost::beast::flat_buffer& buf);

 private:
  std::size_t searched_ = 0;  // bytes of the line searched for its end
  bool ended_ = false;        // the line's end has come and its version is lowered
};

// Whether every '%' in the target's path starts an escape of two hex digits.
bool PathEscapesValid(std::string_view target);

}  // namespace accrual::httpserver
