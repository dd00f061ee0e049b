#include "internal/httpserver/router.h"

#include <array>
#include <cctype>
#include <utility>

namespace httpserver {

namespace {

constexpr std::array<std::string_view, 9> kStandardMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::vector<std::string_view> splitSegments(std::string_view path) {
  // A leading '/' is part of every pattern; the rest splits on '/'.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isParam(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// The request as routed: everything as sent, plus the route's path values.
class RoutedRequest final : public Request {
 public:
  RoutedRequest(Request& inner, std::vector<std::pair<std::string, std::string>> values)
      : inner_(inner), values_(std::move(values)) {}

  std::string_view Method() const override { return inner_.Method(); }
  std::string_view Target() const override { return inner_.Target(); }
  std::string_view Header(std::string_view name) const override { return inner_.Header(name); }
  std::string_view PathValue(std::string_view name) const override {
    for (const auto& [k, v] : values_)
      if (k == name) return v;
    return inner_.PathValue(name);
  }
  boost::asio::awaitable<errs::Result<std::string>> ReadBody() override {
    return inner_.ReadBody();
  }
  const context::Context& Context() const override { return inner_.Context(); }

 private:
  Request& inner_;
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view TargetPath(std::string_view target) {
  // A target in absolute form ("http://host/api/goods") routes on its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      std::size_t end = rest.find_first_of("/?#");
      target =
          end == std::string_view::npos || rest[end] != '/' ? std::string_view() : rest.substr(end);
      break;
    }
  }
  return target.substr(0, target.find('?'));
}

errs::Result<std::string> RoutingPath(std::string_view target) {
  std::string_view raw = TargetPath(target);
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded += raw[i];
      continue;
    }
    if (i + 2 >= raw.size() || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0) {
      return {{}, errs::Error::New("invalid URL escape")};
    }
    decoded += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
    i += 2;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(decoded.size());
  for (unsigned char c : decoded) {
    if (keptInPath(c)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  if (escaped == raw) return {std::move(decoded), {}};
  return {std::string(raw), {}};
}

void Router::Handle(std::string method, std::string_view pattern, Handler h) {
  Route r{std::move(method), {}, std::move(h)};
  for (auto seg : splitSegments(pattern)) r.segments.emplace_back(seg);
  routes_.push_back(std::move(r));
}

boost::asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r) const {
  const std::string_view method = r.Method();
  bool standard = false;
  for (auto m : kStandardMethods) standard = standard || m == method;
  if (!standard) {
    w.WriteHeader(405);
    co_return;
  }
  auto path = RoutingPath(r.Target());
  if (path.err) {
    Error(w, "400 Bad Request", 400);
    co_return;
  }
  if (path.value.empty() || path.value.front() != '/') {
    Error(w, "404 page not found", 404);
    co_return;
  }
  const auto segments = splitSegments(path.value);
  bool pathKnown = false;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::vector<std::pair<std::string, std::string>> values;
    bool match = true;
    for (std::size_t i = 0; match && i < segments.size(); ++i) {
      const std::string& want = route.segments[i];
      if (isParam(want)) {
        if (segments[i].empty())
          match = false;
        else
          values.emplace_back(want.substr(1, want.size() - 2), segments[i]);
      } else {
        match = want == segments[i];
      }
    }
    if (!match) continue;
    pathKnown = true;
    if (route.method != method) continue;
    RoutedRequest routed(r, std::move(values));
    co_await route.handler(w, routed);
    co_return;
  }
  if (pathKnown) {
    w.WriteHeader(405);
  } else {
    Error(w, "404 page not found", 404);
  }
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { return Serve(w, r); };
}

}  // namespace httpserver
