/*
 * Decides which spelling of a request's path the router compares with its patterns. The path is
 * cut out of the target, decoded, and escaped again in thought: only if that gives the bytes that
 * were sent is the decoded form used. Otherwise the path stays as sent, so an escaped '/' cannot
 * turn into a segment boundary.
 */
#include "internal/httpserver/routing_path.h"

#include "internal/httpserver/router.h"
#include "internal/pkg/text/hex.h"

namespace accrual::httpserver::detail {

namespace {

bool keptInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Decodes the escapes of raw into decoded; false for a '%' not followed by two
// hex digits.
bool decodePath(std::string_view raw, std::string& decoded) {
  decoded.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded += raw[i];
      continue;
    }
    // Both digits must lie inside raw: "%4" at the end fails here, before anything past the end is
    // read.
    if (i + 2 >= raw.size()) return false;
    const int high = text::HexValue(raw[i + 1]);
    const int low = text::HexValue(raw[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// Whether escaping decoded the standard way for paths gives back raw.
bool escapesBackTo(std::string_view decoded, std::string_view raw) {
  // Compares without building the escaped string; at is the place reached in raw. "%C3" decodes to
  // a byte that needs escaping and matches its upper-case form, while "%c3" does not. "%2F"
  // decodes to '/', which is kept unescaped, so '%' in raw fails the comparison.
  std::size_t at = 0;
  for (unsigned char c : decoded) {
    if (keptInPath(c)) {
      if (at >= raw.size() || raw[at] != static_cast<char>(c)) return false;
      ++at;
    } else {
      if (at + 3 > raw.size() || raw[at] != '%' || raw[at + 1] != text::kHexDigitsUpper[c >> 4] ||
          raw[at + 2] != text::kHexDigitsUpper[c & 15])
        return false;
      at += 3;
    }
  }
  return at == raw.size();
}

}  // namespace

std::string_view RoutingPath(std::string_view target, std::string& scratch) {
  std::string_view raw = TargetPath(target);
  if (raw.find('%') == std::string_view::npos) return raw;
  // scratch may hold a partly decoded path when this fails, so it is returned only if both steps
  // succeed.
  if (decodePath(raw, scratch) && escapesBackTo(scratch, raw)) return scratch;
  return raw;
}

errs::Result<std::string> RoutingPath(std::string_view target) {
  std::string decoded;
  // Decoded once just for the check, because the other overload answers a broken escape with the
  // raw path and reports nothing.
  if (!decodePath(TargetPath(target), decoded)) {
    return {{}, errs::Error::New("invalid URL escape")};
  }
  std::string scratch;
  return {std::string(RoutingPath(target, scratch)), {}};
}

}  // namespace accrual::httpserver::detail
