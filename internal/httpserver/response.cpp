/*
 * Builds HTTP/1.x answers in memory and appends them to a string as text. A handler's calls fill a
 * buffer with status, headers and body, and the status, given or implied by the first body write,
 * freezes the headers. Rendering puts out the status line, the stored headers, the lines the
 * server computes itself, and then the body. Answers made without a handler go through the same
 * two helpers, so their first line and closing headers have the same form.
 */
#include "internal/httpserver/response.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>

#include "internal/httpserver/router.h"
#include "internal/pkg/text/ascii.h"

namespace accrual::httpserver {

namespace http = boost::beast::http;

namespace {

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The current time in the form HTTP dates take, recomputed once a second.
std::string_view httpDate() {
  // Each thread has its own cache, so no lock is needed. The returned view points into buf and
  // changes when a later call on the same thread finds a new second.
  thread_local std::time_t cachedAt = 0;
  thread_local char buf[64];
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedAt = now;
  }
  return buf;
}

void appendNumber(std::string& out, std::size_t n) {
  // A 64-bit size has at most 20 digits, so the conversion always fits and its error code needs no
  // check.
  char num[24];
  auto end = std::to_chars(num, num + sizeof num, n).ptr;
  out.append(num, end);
}

void appendStatusLine(std::string& out, int version, int status) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  appendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  // A status the library does not know gets no reason phrase but keeps the space before it: 299
  // gives "HTTP/1.1 299 " and the line end.
  auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known != http::status::unknown) {
    auto reason = http::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
}

// The headers every answer ends with: Date unless the handler set one, the
// body's length unless the status has no body, and the connection's fate
// where the version's default does not say it.
void appendTrailingHeaders(std::string& out, int version, int status, std::size_t bodySize,
                           bool hasDate, bool keepAlive) {
  if (!hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (status != 204 && status / 100 != 1) {
    out += "Content-Length: ";
    appendNumber(out, bodySize);
    out += "\r\n";
  }
  // HTTP/1.1 stays open by default and HTTP/1.0 closes, so only the departure from the default is
  // written.
  if (!keepAlive && version != 10) out += "Connection: close\r\n";
  if (keepAlive && version == 10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

}  // namespace

void ResponseBuffer::SetHeader(std::string_view name, std::string_view value) {
  // Once a status is set, by WriteHeader or by the first Write, later headers are dropped without
  // a report.
  if (status_ != 0) return;
  for (std::size_t i = 0; i < used_; ++i) {
    if (text::EqualFoldAscii(headers_[i].first, name)) {
      headers_[i].second = value;
      return;
    }
  }
  // Slots past used_ are left from earlier requests and still hold old text, so both strings are
  // assigned before used_ counts the slot.
  if (used_ == headers_.size()) headers_.emplace_back();
  headers_[used_].first = name;
  headers_[used_].second = value;
  ++used_;
}

void ResponseBuffer::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseBuffer::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  // The body of a 1xx, 204 or 304 answer is dropped here already, so body_ stays empty for these.
  if (bodyAllowed(status_)) body_.append(data);
}

void ResponseBuffer::Render(std::string& out, int version, bool head, bool keepAlive) const {
  const int code = status();
  appendStatusLine(out, version, code);
  bool hasDate = false;
  for (std::size_t i = 0; i < used_; ++i) {
    const auto& [k, v] = headers_[i];
    // These three describe framing and the connection, which the server decides; a handler's own
    // value could contradict the Content-Length and Connection lines appended below.
    if (text::EqualFoldAscii(k, "Content-Length") || text::EqualFoldAscii(k, "Connection") ||
        text::EqualFoldAscii(k, "Transfer-Encoding"))
      continue;
    hasDate = hasDate || text::EqualFoldAscii(k, "Date");
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  appendTrailingHeaders(out, version, code, body_.size(), hasDate, keepAlive);
  // A HEAD answer still announces body_.size() above, the length a GET would have had.
  if (!head && bodyAllowed(code)) out += body_;
}

void RenderEmpty(std::string& out, int version, int status, bool keepAlive) {
  appendStatusLine(out, version, status);
  appendTrailingHeaders(out, version, status, 0, false, keepAlive);
}

std::string PlainAnswer(int status, std::string_view text, bool head) {
  std::string out;
  appendStatusLine(out, 11, status);
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  appendTrailingHeaders(out, 11, status, text.size(), false, false);
  if (!head) out += text;
  return out;
}

}  // namespace accrual::httpserver
