// Request heads are kept by hand in plain strings on top of Beast's low-level parser: Beast's own
// header container refuses a single value past 64 KiB, and one header here may take the whole 1
// MiB.
#include "internal/httpserver/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/httpserver/router.h"
#include "internal/httpserver/thrown_stack.h"

namespace httpserver {

const errs::Error ErrServerClosed = errs::Error::New("http: Server closed");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
constexpr std::uint64_t kBodyLimit = 8u << 20;
// An unread body up to this size is skipped to keep the connection; a larger
// one costs more than a new connection does.
constexpr std::uint64_t kDrainLimit = 256u << 10;
// Bytes read but not yet parsed, per connection: a whole request head, or a
// piece of a body. Bounded so that a chunk-size line, a chunk extension or a
// trailer that never ends cannot take memory without end.
constexpr std::size_t kUnparsedLimit = kHeaderLimit + (64u << 10);
// At most this much is read and dropped before closing on a talking client.
constexpr std::size_t kLingerLimit = 4u << 20;
// ... and for at most this long.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// A connection that has sent nothing for this long counts as idle at shutdown.
constexpr auto kNewConnGrace = std::chrono::seconds(5);

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A connection is new until its first request byte arrives, active from then
// until the answer is written, idle between requests; the closer and the
// connection move it between states only by compare-and-swap.
enum ConnState : int { kNew, kActive, kIdle, kClosed };

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The current time in the form HTTP dates take, recomputed once a second.
std::string_view httpDate() {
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

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RequestParser keeps the request head in plain strings: Beast's own field
// container caps a single header value at 64 KiB, and one header may take the
// whole 1 MiB allowed. The body is kept or, when skipped, dropped.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  int version() const { return version_; }
  bool isHead() const { return verb_ == http::verb::head; }
  std::string& body() { return body_; }
  void discardBody() { discard_ = true; }

  // How many Host lines the head carried, and the first one's value.
  int hostLines() const { return hostLines_; }
  std::string_view host() const { return header("Host"); }
  // Whether a Transfer-Encoding line was taken (one the parser refused is not).
  bool hasTransferEncoding() const {
    for (const auto& [k, v] : headers_)
      if (EqualFold(k, "Transfer-Encoding")) return true;
    return false;
  }
  // Whether the transfer codings, all lines taken as one list, are exactly
  // "chunked": the only coding this server can take off a body.
  bool onlyChunked() const {
    int codings = 0;
    bool chunked = true;
    for (const auto& [k, v] : headers_) {
      if (!EqualFold(k, "Transfer-Encoding")) continue;
      std::string_view list = v;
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

  // The first value of the named header (ASCII case ignored), trimmed.
  std::string_view header(std::string_view name) const {
    for (const auto& [k, v] : headers_)
      if (EqualFold(k, name)) return trimSpace(v);
    return {};
  }

 private:
  void on_request_impl(http::verb verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    verb_ = verb;
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (f == http::field::host) ++hostLines_;
    headers_.emplace_back(std::string(name.data(), name.size()),
                          std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length && !discard_) body_.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    if (!discard_) body_.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                 beast::error_code&) override {
    if (!discard_) body_.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  http::verb verb_ = http::verb::unknown;
  std::string method_;
  std::string target_;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool discard_ = false;
  int hostLines_ = 0;
};

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

class Writer final : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    if (status_ != 0) return;
    for (auto& [k, v] : headers_) {
      if (EqualFold(k, name)) {
        v = value;
        return;
      }
    }
    headers_.emplace_back(name, value);
  }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (bodyAllowed(status_)) body_.append(data);
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

std::string renderResponse(int version, int status,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body, bool head, bool keepAlive) {
  std::string out;
  out.reserve(192 + body.size());
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char num[16];
  auto end = std::to_chars(num, num + sizeof num, status).ptr;
  out.append(num, end);
  out += ' ';
  auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known != http::status::unknown) {
    auto reason = http::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  bool hasDate = false;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Connection") ||
        EqualFold(k, "Transfer-Encoding"))
      continue;
    hasDate = hasDate || EqualFold(k, "Date");
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (status != 204 && status / 100 != 1) {
    out += "Content-Length: ";
    end = std::to_chars(num, num + sizeof num, body.size()).ptr;
    out.append(num, end);
    out += "\r\n";
  }
  if (!keepAlive && version != 10) out += "Connection: close\r\n";
  if (keepAlive && version == 10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!head && bodyAllowed(status)) out += body;
  return out;
}

std::string plainAnswer(int status, std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/plain; charset=utf-8"}};
  return renderResponse(11, status, headers, text, false, false);
}

}  // namespace

// How an exchange leaves its connection. Closing while the client may still
// be sending turns unread bytes into a reset that can destroy the answer on its
// way, so such a close first reads and drops what arrives for a moment.
enum class Outcome { kKeep, kClose, kLingerClose };

// A request line naming HTTP/1.2 to HTTP/1.9 speaks a later minor version of
// the same protocol, which a 1.1 server serves as 1.1; Beast's parser knows
// only 1.0 and 1.1, so the minor digit is lowered where it lies in the buffer.
static void lowerMinorVersion(beast::flat_buffer& buf) {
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

// Parses the request head from what is buffered, reading only when it needs
// more: a request that arrived whole costs no further wait.
static asio::awaitable<beast::error_code> readHeader(tcp::socket& sock, beast::flat_buffer& buf,
                                                     http::basic_parser<true>& parser) {
  parser.eager(false);
  std::size_t headBytes = 0;
  for (;;) {
    if (buf.size() > 0) {
      beast::error_code ec;
      if (!parser.got_some()) lowerMinorVersion(buf);
      std::size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      headBytes += used;
      // The parser's own limit leaves out the request line; ours counts it.
      if (!ec && parser.is_header_done())
        co_return headBytes > kHeaderLimit ? beast::error_code(http::error::header_limit) : ec;
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    std::size_t room = std::min<std::size_t>(16 * 1024, buf.max_size() - buf.size());
    if (room == 0) co_return http::error::header_limit;
    auto [ec, n] = co_await sock.async_read_some(buf.prepare(room), kTuple);
    if (ec == asio::error::eof) co_return http::error::end_of_stream;
    if (ec) co_return ec;
    buf.commit(n);
  }
}

// Whether every '%' in the target's path starts an escape of two hex digits.
static bool pathEscapesValid(std::string_view target) {
  std::string_view path = TargetPath(target);
  for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2])))
      return false;
  }
  return true;
}

// Whether a Host value is a host name or address with an optional port: only
// the bytes a URI authority may hold, so nothing that could split a line or
// smuggle a path.
static bool validHost(std::string_view host) {
  for (unsigned char c : host) {
    if (std::isalnum(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) ==
        std::string_view::npos)
      return false;
  }
  return true;
}

// Reads and drops what the client still sends, up to kLingerLimit bytes or
// its end of stream.
static asio::awaitable<void> dropIncoming(tcp::socket& sock) {
  std::vector<char> scratch(64 * 1024);
  std::size_t total = 0;
  while (total < kLingerLimit) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) co_return;
    total += n;
  }
}

// Drops incoming bytes for at most kLingerTime. Both waits are children of
// this coroutine: whichever ends first cancels the other, and both have ended
// before it returns, so nothing is left to touch the socket once the
// connection is freed.
static asio::awaitable<void> lingerRead(tcp::socket& sock) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(sock.get_executor(), kLingerTime);
  co_await (dropIncoming(sock) || timer.async_wait(asio::use_awaitable));
}

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), opened(Clock::now()) {}
  tcp::socket sock;
  std::atomic<int> state{kNew};
  const Clock::time_point opened;
  // Bumped whenever a watch for the client's going ends, so that a wake-up
  // already on its way finds itself stale.
  unsigned watchGeneration = 0;
  bool watching = false;
};

// Watches, while a handler runs, for the client going away, and cancels ctx
// when it does. Nothing is taken off the stream: once the socket turns
// readable, a peek tells a closed or broken connection from the next request's
// bytes. The wait owns its connection, so it can never outlive it.
static void watchClient(std::shared_ptr<Conn> c, context::Context ctx) {
  c->watching = true;
  const unsigned generation = c->watchGeneration;
  Conn& conn = *c;
  conn.sock.async_wait(tcp::socket::wait_read, [c = std::move(c), ctx = std::move(ctx),
                                                generation](const boost::system::error_code& ec) {
    if (ec || generation != c->watchGeneration) return;
    char byte;
    ssize_t n = ::recv(c->sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;  // the next request: the client is still there
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      watchClient(c, ctx);
      return;
    }
    ctx.Cancel();
  });
}

static void stopWatching(Conn& c) {
  if (!c.watching) return;
  c.watching = false;
  ++c.watchGeneration;
  boost::system::error_code ignored;
  c.sock.cancel(ignored);  // the watch is the only operation pending now
}

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::io_context& i, Handler h) : ioc(i), handler(std::move(h)) {}

  asio::io_context& ioc;
  Handler handler;
  std::atomic<bool> draining{false};
  std::unique_ptr<tcp::acceptor> acceptor;
  std::function<void(errs::Error)> done;

  mutable std::mutex mu;  // guards conns, held only to insert, erase or copy
  std::unordered_set<std::shared_ptr<Conn>> conns;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(std::shared_ptr<State> self, std::shared_ptr<Conn> c);
  asio::awaitable<Outcome> serveOne(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buf);
  void closeIdle(Clock::time_point now);
};

namespace {

// The request a handler sees; its body stays on the wire until ReadBody.
class ConnRequest final : public Request {
 public:
  ConnRequest(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buf, RequestParser& parser)
      : conn_(conn), sock_(conn->sock), buf_(buf), parser_(parser) {
    expectContinue_ =
        parser_.version() >= 11 && EqualFold(parser_.header("Expect"), "100-continue");
  }

  std::string_view Method() const override { return parser_.method(); }
  std::string_view Target() const override { return parser_.target(); }
  std::string_view Header(std::string_view name) const override { return parser_.header(name); }
  std::string_view PathValue(std::string_view) const override { return {}; }
  const context::Context& Context() const override { return ctx_; }

  asio::awaitable<errs::Result<std::string>> ReadBody() override {
    if (bodyTaken_) co_return errs::Result<std::string>{};
    bodyTaken_ = true;
    if (!parser_.is_done()) {
      if (auto len = parser_.content_length(); len && *len > kBodyLimit) {
        mustClose_ = true;
        co_return errs::Result<std::string>{{}, ErrBodyTooLarge};
      }
      if (expectContinue_ && !sentContinue_) {
        sentContinue_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(kContinue), kTuple);
        if (ec) {
          mustClose_ = true;
          co_return errs::Result<std::string>{{}, errs::Error::New(ec.message())};
        }
      }
      parser_.body_limit(kBodyLimit);
      auto [ec, n] = co_await http::async_read(sock_, buf_, parser_, kTuple);
      if (ec) {
        mustClose_ = true;
        // Framing past the unparsed-bytes bound counts against the body too.
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
          co_return errs::Result<std::string>{{}, ErrBodyTooLarge};
        co_return errs::Result<std::string>{{}, errs::Error::New(ec.message())};
      }
      watchWhenSettled();
    }
    co_return errs::Result<std::string>{std::move(parser_.body()), {}};
  }

  // Starts watching for the client's going once the request has been read
  // whole and nothing of a next one waits: from then on the handler does not
  // read, so the connection's stream is free to watch.
  void watchWhenSettled() {
    if (parser_.is_done() && buf_.size() == 0 && !conn_->watching) watchClient(conn_, ctx_);
  }

  void Abandon() { ctx_.Cancel(); }
  bool mustClose() const { return mustClose_; }
  // Whether a client waiting for 100 Continue was never told to send its body.
  bool continueWithheld() const { return expectContinue_ && !sentContinue_; }

 private:
  const std::shared_ptr<Conn>& conn_;
  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  RequestParser& parser_;
  context::Context ctx_;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool bodyTaken_ = false;
  bool mustClose_ = false;
};

// Writes the failure report of a handler that threw: the client, the
// exception's text and the stack where it was thrown, innermost first.
void reportPanic(const tcp::socket& sock, std::string_view what) {
  std::string report = "http: panic serving ";
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (!ec) {
    report += ep.address().to_string();
    report += ':';
    report += std::to_string(ep.port());
  }
  report += ": ";
  report += what;
  report += "\n";
  const logger::Frames& thrown = ThrownFrames();
  // The first frame is the hook that captured the stack.
  std::string frames =
      thrown.size > 1 ? logger::DescribeFrames(thrown.pc + 1, thrown.size - 1) : "";
  std::string_view rest = frames;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    report += '\t';
    report += rest.substr(0, nl);
    report += '\n';
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  writeStderr(report);
}

}  // namespace

asio::awaitable<Outcome> Server::State::serveOne(const std::shared_ptr<Conn>& conn,
                                                 beast::flat_buffer& buf) {
  Conn& c = *conn;
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the request's own limit applies in ReadBody
  auto ec = co_await readHeader(c.sock, buf, parser);
  // A transfer coding other than chunked alone leaves the body's end unknown,
  // and guessing it would let the body pass for the next request; such a
  // request is refused before its body is read. A second Transfer-Encoding
  // line that the parser refused counts as such a list too.
  bool unknownCoding = (!ec && parser.hasTransferEncoding() && !parser.onlyChunked()) ||
                       (ec == http::error::bad_transfer_encoding && parser.hasTransferEncoding());
  if (unknownCoding) ec = http::error::bad_transfer_encoding;
  // An HTTP/1.1 request names the one host it is for.
  if (!ec && parser.version() >= 11 && (parser.hostLines() != 1 || !validHost(parser.host())))
    ec = http::error::bad_field;
  // A path with a broken percent escape is no request anyone can route.
  if (!ec && !pathEscapesValid(parser.target())) ec = http::error::bad_target;
  if (ec) {
    std::string answer;
    if (unknownCoding) {
      answer = plainAnswer(501, "501 Not Implemented");
    } else if (ec == http::error::header_limit) {
      answer = plainAnswer(431, "431 Request Header Fields Too Large");
    } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
               ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
      answer = plainAnswer(400, "400 Bad Request");
    }
    if (answer.empty()) co_return Outcome::kClose;
    co_await asio::async_write(c.sock, asio::buffer(answer), kTuple);
    co_return Outcome::kLingerClose;
  }

  ConnRequest req(conn, buf, parser);
  Writer w;
  bool panicked = false;
  req.watchWhenSettled();
  try {
    co_await handler(w, req);
  } catch (const std::exception& e) {
    panicked = true;
    reportPanic(c.sock, e.what());
  } catch (...) {
    panicked = true;
    reportPanic(c.sock, "unknown exception");
  }
  stopWatching(c);
  req.Abandon();

  // An HTTP/1.0 request has no transfer codings: one that names some is framed
  // in a way that cannot be trusted for a following request.
  bool keepAlive = parser.keep_alive() && !req.mustClose() && !draining.load() &&
                   !(parser.version() == 10 && parser.hasTransferEncoding());
  bool drain = false;
  if (keepAlive && !parser.is_done()) {
    if (req.continueWithheld()) {
      keepAlive = false;  // the client holds its body back; the stream cannot go on
    } else if (auto left = parser.content_length_remaining(); left && *left > kDrainLimit) {
      keepAlive = false;
    } else {
      drain = true;
    }
  }
  static const std::vector<std::pair<std::string, std::string>> kNoHeaders;
  std::string out = panicked
                        ? renderResponse(parser.version(), 500, kNoHeaders, {}, false, keepAlive)
                        : renderResponse(parser.version(), w.status(), w.headers(), w.body(),
                                         parser.isHead(), keepAlive);
  auto [wec, wn] = co_await asio::async_write(c.sock, asio::buffer(out), kTuple);
  if (wec) co_return Outcome::kClose;
  if (drain) {
    parser.discardBody();
    parser.body_limit(kDrainLimit);
    auto [dec, dn] = co_await http::async_read(c.sock, buf, parser, kTuple);
    if (dec == http::error::body_limit || dec == http::error::buffer_overflow)
      co_return Outcome::kLingerClose;
    if (dec) co_return Outcome::kClose;
  }
  if (keepAlive) co_return Outcome::kKeep;
  co_return parser.is_done() ? Outcome::kClose : Outcome::kLingerClose;
}

asio::awaitable<void> Server::State::session(std::shared_ptr<State>, std::shared_ptr<Conn> c) {
  beast::flat_buffer buf(kUnparsedLimit);
  bool linger = false;
  for (;;) {
    if (buf.size() == 0) {
      // The first byte of the next request makes the connection active.
      auto [ec, n] = co_await c->sock.async_read_some(buf.prepare(4096), kTuple);
      if (ec) break;
      buf.commit(n);
    }
    int from = c->state.load();
    if (from == kClosed || !c->state.compare_exchange_strong(from, kActive)) break;
    Outcome out = Outcome::kClose;
    try {
      out = co_await serveOne(c, buf);
    } catch (const std::exception& e) {
      // Nothing of a failed exchange can be trusted: the connection ends.
      writeStderr(std::string("http: connection failed: ") + e.what() + "\n");
    }
    linger = out == Outcome::kLingerClose;
    if (out != Outcome::kKeep || draining.load()) break;
    int active = kActive;
    if (!c->state.compare_exchange_strong(active, kIdle)) break;
    if (buf.size() == 0) buf.shrink_to_fit();  // idle connections keep little memory
  }
  c->state.store(kClosed);
  boost::system::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
  if (linger) co_await lingerRead(c->sock);
  c->sock.close(ec);
  std::lock_guard lock(mu);
  conns.erase(c);
}

asio::awaitable<void> Server::State::acceptLoop() {
  auto self = shared_from_this();
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto strand = asio::make_strand(ioc);
    auto [ec, sock] = co_await acceptor->async_accept(strand, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
      std::string line = "http: Accept error: " + ErrorText(ec) + "; retrying in " +
                         std::to_string(pause.count()) + "ms\n";
      writeStderr(line);
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await timer.async_wait(kTuple);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(std::move(sock));
    {
      std::lock_guard lock(mu);
      conns.insert(c);
    }
    asio::co_spawn(strand, session(self, c), asio::detached);
  }
  if (done) done(ErrServerClosed);
}

void Server::State::closeIdle(Clock::time_point now) {
  std::vector<std::shared_ptr<Conn>> snapshot;
  {
    std::lock_guard lock(mu);
    snapshot.assign(conns.begin(), conns.end());
  }
  for (auto& c : snapshot) {
    int s = c->state.load();
    bool take = s == kIdle || (s == kNew && now - c->opened >= kNewConnGrace);
    if (!take || !c->state.compare_exchange_strong(s, kClosed)) continue;
    asio::post(c->sock.get_executor(), [c] {
      boost::system::error_code ec;
      c->sock.shutdown(tcp::socket::shutdown_both, ec);
      c->sock.close(ec);
    });
  }
}

Server::Server(asio::io_context& ioc, Handler handler)
    : state_(std::make_shared<State>(ioc, std::move(handler))) {}

Server::~Server() = default;

void Server::Serve(tcp::acceptor acceptor, std::function<void(errs::Error)> done) {
  auto strand = asio::make_strand(state_->ioc);
  state_->acceptor = std::make_unique<tcp::acceptor>(strand);
  boost::system::error_code ec;
  auto protocol = acceptor.local_endpoint(ec).protocol();
  state_->acceptor->assign(protocol, acceptor.release(), ec);
  state_->done = std::move(done);
  asio::co_spawn(strand, state_->acceptLoop(), asio::detached);
}

errs::Error Server::Shutdown(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  state_->draining.store(true);
  if (state_->acceptor) {
    std::promise<void> closed;
    asio::post(state_->acceptor->get_executor(), [this, &closed] {
      boost::system::error_code ec;
      state_->acceptor->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    state_->closeIdle(Clock::now());
    if (ConnectionCount() == 0) return {};
    if (Clock::now() >= deadline) return errs::Error::New("context deadline exceeded");
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

std::size_t Server::ConnectionCount() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace httpserver
