// Hand-written: the wire tests must see every byte as sent, which a client library would hide.
#include "tests/e2e/harness/httpclient/response.h"

#include <charconv>
#include <cstdint>

#include "internal/pkg/text/ascii.h"
#include "internal/pkg/text/hex.h"

namespace accrual::httpclient {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.1 200 OK": the version, three digits, then the reason, if any,
// after a space.
bool parseStatusLine(std::string_view line, Response& out) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || !line.starts_with("HTTP/1.")) return false;
  std::string_view rest = line.substr(space + 1);
  if (rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2])) return false;
  // A fourth digit is refused here, so "HTTP/1.1 2000" does not pass as status 200. A line that
  // ends after the digits is accepted and leaves the reason empty.
  if (rest.size() > 3 && rest[3] != ' ') return false;
  out.version = line.substr(0, space);
  out.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  out.reason = rest.size() > 3 ? rest.substr(4) : std::string_view();
  return true;
}

// The head without its final blank line.
bool parseHead(std::string_view head, Response& out) {
  // With no header fields there is no line break to find: substr(0, npos) then takes the whole
  // head as the status line, and the loop below never runs.
  std::size_t eol = head.find("\r\n");
  if (!parseStatusLine(head.substr(0, eol), out)) return false;
  // The same Response is parsed into again each time more bytes arrive, so fields from the earlier
  // attempt must go or they would appear twice.
  out.headers.clear();
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    out.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

// The chunked body that starts at pos; on kDone, pos is past it.
Parse decodeChunked(std::string_view buf, bool eof, std::size_t& pos, std::string& body) {
  // Running out of bytes is final only once the peer has closed; until then the caller reads more
  // and tries again.
  const Parse cutShort = eof ? Parse::kMalformed : Parse::kNeedMore;
  body.clear();
  for (;;) {
    const std::size_t eol = buf.find("\r\n", pos);
    if (eol == std::string_view::npos) return cutShort;
    // The size in hex digits, then any extensions after a ';'.
    std::string_view line = buf.substr(pos, eol - pos);
    line = line.substr(0, line.find(';'));
    if (trim(line).empty()) return Parse::kMalformed;
    std::uint64_t size = 0;
    for (char c : trim(line)) {
      const int v = text::HexValue(c);
      // The bound is tested before the multiplication: size is at most 2^40 here, so the next
      // value is at most 2^44 + 15, and neither it nor size + 2 below can wrap.
      if (v < 0 || size > (std::uint64_t{1} << 40)) return Parse::kMalformed;
      size = size * 16 + static_cast<std::uint64_t>(v);
    }
    pos = eol + 2;
    if (size == 0) break;
    // The 2 is the line break that closes the chunk's data. For "5\r\nhello\r\n", pos is 3 and 7
    // more bytes must be there.
    if (buf.size() - pos < size + 2) return cutShort;
    if (buf.substr(pos + size, 2) != "\r\n") return Parse::kMalformed;
    body.append(buf.substr(pos, size));
    pos += size + 2;
  }
  // Trailer fields, up to a blank line.
  for (;;) {
    const std::size_t eol = buf.find("\r\n", pos);
    if (eol == std::string_view::npos) return cutShort;
    // A line break right at pos means an empty line, the end of the body. Trailer fields before it
    // are skipped, not added to the headers.
    const bool blank = eol == pos;
    pos = eol + 2;
    if (blank) return Parse::kDone;
  }
}

}  // namespace

// The first match wins. An absent field and an empty one both give "", so use HasHeader to tell
// them apart.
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

// Parses from the start of buf on every call and keeps no state between calls. used is set only on
// kDone; on other results out may be partly filled.
Parse ParseResponse(std::string_view buf, bool eof, const Expect& expect, Response& out,
                    std::size_t& used) {
  const Parse cutShort = eof ? Parse::kMalformed : Parse::kNeedMore;
  const std::size_t headEnd = buf.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return cutShort;
  if (!parseHead(buf.substr(0, headEnd), out)) return Parse::kMalformed;
  if (expect.strict && out.version != "HTTP/1.1") return Parse::kMalformed;
  std::size_t pos = headEnd + 4;
  out.body.clear();

  // Decided before the length fields are looked at: an answer to HEAD may carry "Content-Length:
  // 5" with no body behind it, and waiting for those bytes would stall.
  const bool bodiless =
      expect.head || out.status / 100 == 1 || out.status == 204 || out.status == 304;
  if (bodiless) {
    // Nothing to read.
  } else if (text::EqualFoldAscii(out.Header("Transfer-Encoding"), "chunked")) {
    if (expect.strict) return Parse::kMalformed;
    if (Parse p = decodeChunked(buf, eof, pos, out.body); p != Parse::kDone) return p;
  } else if (out.HasHeader("Content-Length")) {
    // Kept in a named string because from_chars returns a pointer into it. The whole value must be
    // digits: "5x" stops early and "-1" does not parse, so both are malformed.
    const std::string lengthText = out.Header("Content-Length");
    std::size_t length = 0;
    const auto [end, ec] =
        std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    if (lengthText.empty() || ec != std::errc() || end != lengthText.data() + lengthText.size())
      return Parse::kMalformed;
    if (buf.size() - pos < length) return cutShort;
    out.body.assign(buf.substr(pos, length));
    pos += length;
  } else if (expect.strict) {
    return Parse::kMalformed;
  } else {
    // The body runs to the close.
    if (!eof) return Parse::kNeedMore;
    out.body.assign(buf.substr(pos));
    pos = buf.size();
  }
  // raw keeps head and body as received, chunk framing included. Bytes past pos belong to the next
  // response, and Connection::Read leaves them in its buffer.
  out.raw.assign(buf.substr(0, pos));
  used = pos;
  return Parse::kDone;
}

}  // namespace accrual::httpclient
