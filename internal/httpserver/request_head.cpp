#include "internal/httpserver/request_head.h"

#include <array>
#include <cctype>

#include "internal/httpserver/router.h"

namespace httpserver {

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
  for (unsigned char c : host)
    if (!kHostBytes[c]) return false;
  return true;
}

}  // namespace

std::string_view RequestHead::header(std::string_view name) const {
  for (const auto& f : store_.fields)
    if (EqualFold(fieldName(f), name)) return trimSpace(fieldValue(f));
  return {};
}

bool RequestHead::hasTransferEncoding() const {
  for (const auto& f : store_.fields)
    if (EqualFold(fieldName(f), "Transfer-Encoding")) return true;
  return false;
}

bool RequestHead::onlyChunked() const {
  int codings = 0;
  bool chunked = true;
  for (const auto& f : store_.fields) {
    if (!EqualFold(fieldName(f), "Transfer-Encoding")) continue;
    std::string_view list = fieldValue(f);
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = trimSpace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (item.empty()) continue;
      ++codings;
      chunked = chunked && EqualFold(item, "chunked");
    }
  }
  return codings == 1 && chunked;
}

bool RequestHead::hostValid() const {
  return store_.hostLines == 1 && validHostValue(header("Host"));
}

void RequestHead::on_request_impl(http::verb verb, beast::string_view method,
                                  beast::string_view target, int version, beast::error_code&) {
  verb_ = verb;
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
  if (f == http::field::host) ++store_.hostLines;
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
  if (length && !discard_) store_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestHead::on_body_impl(beast::string_view data, beast::error_code&) {
  if (!discard_) store_.body.append(data.data(), data.size());
  return data.size();
}

std::size_t RequestHead::on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                            beast::error_code&) {
  if (!discard_) store_.body.append(data.data(), data.size());
  return data.size();
}

void LowerMinorVersion(beast::flat_buffer& buf) {
  auto* data = static_cast<char*>(buf.data().data());
  std::string_view bytes(data, buf.size());
  auto eol = bytes.find('\n');
  if (eol == std::string_view::npos) return;
  std::size_t end = eol > 0 && bytes[eol - 1] == '\r' ? eol - 1 : eol;
  static constexpr std::string_view kMajor = " HTTP/1.";
  if (end < kMajor.size() + 1 || bytes.substr(end - kMajor.size() - 1, kMajor.size()) != kMajor)
    return;
  char& minor = data[end - 1];
  if (minor >= '2' && minor <= '9') minor = '1';
}

bool PathEscapesValid(std::string_view target) {
  std::string_view path = TargetPath(target);
  for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2])))
      return false;
  }
  return true;
}

}  // namespace httpserver
