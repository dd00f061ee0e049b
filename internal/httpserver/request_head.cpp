/*
 * Keeps what Beast's parser reports about a request and answers questions about its head. The
 * on_..._impl callbacks append text to one byte string in store_ and record each field as offsets
 * and sizes, which the header checks then walk. DropEmptyLines and MinorVersionLowering work on
 * the raw input buffer instead, changing it in place. PathEscapesValid needs only the target.
 */
#include "internal/httpserver/request_head.h"

#include <array>
#include <cctype>

#include "internal/httpserver/router.h"
#include "internal/pkg/text/ascii.h"

namespace accrual::httpserver {

namespace http = boost::beast::http;
namespace beast = boost::beast;

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The bytes a URI authority may hold, looked up one load per byte, since every
// request has a Host to check.
constexpr std::array<bool, 256> kHostBytes = [] {
  // Bytes not named here stay false, among them the slash, the at sign, white space, control bytes
  // and everything from 128 up.
  std::array<bool, 256> allowed{};
  for (int c = '0'; c <= '9'; ++c) allowed[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) allowed[c] = allowed[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:[]%")) allowed[c] = true;
  return allowed;
}();

// Whether a Host value is a host name or address with an optional port: only
// the bytes a URI authority may hold, so nothing that could split a line or
// smuggle a path.
bool validHostValue(std::string_view host) {
  // The unsigned type keeps bytes from 128 up from becoming negative indexes. An empty value
  // passes.
  for (unsigned char c : host)
    if (!kHostBytes[c]) return false;
  return true;
}

// Calls take(item) for each non-empty item of a comma-separated list, trimmed.
template <typename Take>
void forEachListItem(std::string_view list, Take take) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty()) take(item);
  }
}

// Lowers the minor version ending at end of the request line that starts at
// data, if the line ends in HTTP/1.2 to HTTP/1.9.
void lowerMinorVersion(char* data, std::size_t end) {
  static constexpr std::string_view kMajor = " HTTP/1.";
  // The size test keeps the comparison from starting before data. For "GET / HTTP/1.2", end is 14,
  // the match starts at 5 and the digit is at 13; HTTP/1.0 stays as it is.
  if (end < kMajor.size() + 1 ||
      std::string_view(data + end - kMajor.size() - 1, kMajor.size()) != kMajor)
    return;
  char& minor = data[end - 1];
  if (minor >= '2' && minor <= '9') minor = '1';
}

}  // namespace

std::string_view RequestHead::header(std::string_view name) const {
  for (const auto& f : store_.fields)
    if (text::EqualFoldAscii(fieldName(f), name)) return trimSpace(fieldValue(f));
  return {};
}

bool RequestHead::hasTransferEncoding() const {
  for (const auto& f : store_.fields)
    if (text::EqualFoldAscii(fieldName(f), "Transfer-Encoding")) return true;
  return false;
}

bool RequestHead::onlyChunked() const {
  // Codings are counted over all Transfer-Encoding lines together, so "gzip, chunked" and chunked
  // given twice both fail, as does a head with no coding at all.
  int codings = 0;
  bool chunked = true;
  for (const auto& f : store_.fields) {
    if (!text::EqualFoldAscii(fieldName(f), "Transfer-Encoding")) continue;
    forEachListItem(fieldValue(f), [&](std::string_view item) {
      ++codings;
      chunked = chunked && text::EqualFoldAscii(item, "chunked");
    });
  }
  return codings == 1 && chunked;
}

bool RequestHead::hostValid() const {
  // A missing Host passes only for HTTP/1.0, which Beast gives as 10; repeated Host lines fail
  // even when they agree.
  if (store_.hostLines == 0) return version_ == 10;
  return store_.hostLines == 1 &&
         validHostValue(trimSpace(fieldValue(store_.fields[store_.hostField])));
}

void RequestHead::on_request_impl(http::verb verb, beast::string_view method,
                                  beast::string_view target, int version, beast::error_code&) {
  verb_ = verb;
  // Only sizes are kept for the method and target, so their places are known only if bytes was
  // empty before: GET and /a fill 0 to 3 and 3 to 5.
  store_.bytes.append(method.data(), method.size());
  store_.bytes.append(target.data(), target.size());
  store_.methodSize = static_cast<std::uint32_t>(method.size());
  store_.targetSize = static_cast<std::uint32_t>(target.size());
  version_ = version;
}

void RequestHead::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = http::error::bad_version;
}

void RequestHead::on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                                beast::error_code&) {
  // The current field count is the index this field will get, since it is pushed at the end of the
  // function. Later Host lines raise the count but leave hostField at the first.
  if (f == http::field::host && store_.hostLines++ == 0)
    store_.hostField = static_cast<std::uint32_t>(store_.fields.size());
  if (f == http::field::connection)
    forEachListItem(value, [this](std::string_view token) {
      store_.connectionClose = store_.connectionClose || text::EqualFoldAscii(token, "close");
    });
  // Offsets stay right when an append moves the string's memory, where pointers would not. With 5
  // bytes stored, Host gets name 5 and value 9.
  HeadStore::Field field;
  field.name = static_cast<std::uint32_t>(store_.bytes.size());
  field.nameSize = static_cast<std::uint32_t>(name.size());
  store_.bytes.append(name.data(), name.size());
  field.value = static_cast<std::uint32_t>(store_.bytes.size());
  field.valueSize = static_cast<std::uint32_t>(value.size());
  store_.bytes.append(value.data(), value.size());
  store_.fields.push_back(field);
}

void RequestHead::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                    beast::error_code&) {
  // A chunked body has no length up front, so nothing is reserved for it.
  if (length && !discard_) store_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestHead::on_body_impl(beast::string_view data, beast::error_code&) {
  if (!discard_) store_.body.append(data.data(), data.size());
  // The full size is returned even when the data is discarded, so that the parser counts it as
  // consumed and moves on.
  return data.size();
}

std::size_t RequestHead::on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                            beast::error_code&) {
  if (!discard_) store_.body.append(data.data(), data.size());
  return data.size();
}

bool DropEmptyLines(beast::flat_buffer& buf) {
  const auto* p = static_cast<const char*>(buf.data().data());
  const std::size_t n = buf.size();
  std::size_t at = 0;
  for (;;) {
    if (at < n && p[at] == '\n') {
      at += 1;
    } else if (at + 1 < n && p[at] == '\r' && p[at + 1] == '\n') {
      at += 2;
    } else {
      break;
    }
  }
  // A lone CR at the end may be half of an empty line, so it stays in the buffer and counts as
  // nothing yet: LF CR drops one byte and returns false, while CR LF G drops two and returns true.
  const bool more = !(at == n || (at + 1 == n && p[at] == '\r'));
  if (at > 0) buf.consume(at);
  return more;
}

void MinorVersionLowering::Apply(beast::flat_buffer& buf) {
  if (ended_ || buf.size() == 0) return;
  auto* data = static_cast<char*>(buf.data().data());
  std::string_view bytes(data, buf.size());
  // The search resumes after bytes already known to hold no line feed, so a line arriving in
  // pieces is not rescanned. This holds only while the buffer still begins at the same request
  // line; once its end is found, later calls do nothing.
  std::size_t end = bytes.find('\n', searched_);
  if (end == std::string_view::npos) {
    // The line so far may end in its version, maybe with the CR after it.
    searched_ = end = bytes.size();
  } else {
    ended_ = true;
  }
  // Leaves end just past the version digit, where lowerMinorVersion expects it.
  if (end > 0 && bytes[end - 1] == '\r') --end;
  lowerMinorVersion(data, end);
}

bool PathEscapesValid(std::string_view target) {
  std::string_view path = TargetPath(target);
  for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    // Both digits must lie within the path: in /a%4 the percent sign is at 2 of 4 bytes, so it
    // fails. The casts are needed because isxdigit is undefined for negative values.
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2])))
      return false;
  }
  return true;
}

}  // namespace accrual::httpserver
