// One connection's life, top to bottom: wait for a request's first byte,
// read and check its head, hand it to the handler, write the answer, skip a
// body the handler left unread, then go on with the next request or close,
// lingering first when the client may still be sending.
#include "internal/httpserver/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "internal/httpserver/empty_aware_read.h"
#include "internal/httpserver/request_head.h"
#include "internal/httpserver/response.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/thrown_stack.h"
#include "internal/pkg/text/ascii.h"
#include "internal/pkg/text/write_all.h"

namespace accrual::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::uint64_t kBodyLimit = 8u << 20;
// An unread body up to this size is skipped to keep the connection; a larger
// one costs more than a new connection does.
constexpr std::uint64_t kDrainLimit = 256u << 10;
// Bytes read but not yet parsed, per connection: a whole request head, or a
// piece of a body. Bounded so that a chunk-size line, a chunk extension or a
// trailer that never ends cannot take memory without end.
constexpr std::size_t kUnparsedLimit = kHeaderLimit + (64u << 10);
// A connection's buffers keep their capacity between requests up to this
// much; past it (after a large request) they are given back, so that idle
// connections keep little memory.
constexpr std::size_t kKeptCapacity = 16u << 10;
// A chunked body left unread shows its length only as it comes: the rest of
// one is waited for this long before the answer, which says whether the
// connection goes on, goes out anyway.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
// At most this much is read and dropped before closing on a talking client.
constexpr std::size_t kLingerLimit = 4u << 20;
// ... and for at most this long.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

// How an exchange leaves its connection. Closing while the client may still
// be sending turns unread bytes into a reset that can destroy the answer on its
// way, so such a close first reads and drops what arrives for a moment.
enum class Outcome { kKeep, kClose, kLingerClose };

// A read that reported the socket empty may hide a reset that came with its
// bytes; before the socket is read again, a wait for readability re-arms it
// so that the reset shows.
asio::awaitable<beast::error_code> rearmIfEmptied(Conn& conn) {
  if (!conn.readEmptied) co_return beast::error_code{};
  auto [ec] = co_await conn.sock.async_wait(Socket::wait_read, kTuple);
  co_return ec;
}

// Parses the request head from what buf holds, reading only when it needs
// more: a request that arrived whole costs no further wait.
asio::awaitable<beast::error_code> readHead(Conn& conn, beast::flat_buffer& buf,
                                            RequestHead& head) {
  Socket& sock = conn.sock;
  head.eager(false);
  std::size_t headBytes = 0;
  MinorVersionLowering lowering;
  for (;;) {
    if (buf.size() > 0) {
      beast::error_code ec;
      // The parser consumes nothing until it has taken the request line.
      if (headBytes == 0) lowering.Apply(buf);
      std::size_t used = head.put(buf.data(), ec);
      buf.consume(used);
      headBytes += used;
      // The parser's own limit leaves out the request line; ours counts it.
      if (!ec && head.is_header_done())
        co_return headBytes > kHeaderLimit ? beast::error_code(http::error::header_limit) : ec;
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    std::size_t room = std::min<std::size_t>(16 * 1024, buf.max_size() - buf.size());
    if (room == 0) co_return http::error::header_limit;
    if (auto wec = co_await rearmIfEmptied(conn)) co_return wec;
    auto [ec, n] = co_await sock.async_read_some(
        EmptyAwareBuffer{buf.prepare(room), &conn.readEmptied}, kTuple);
    if (ec == asio::error::eof) co_return http::error::end_of_stream;
    if (ec) co_return ec;
    buf.commit(n);
  }
}

// Parses as much of the body as buf already holds, as the asynchronous read
// would, so that a body that came with its head, as a small one nearly always
// does, costs no round through the scheduler. need_more when the rest has to
// come from the socket; the asynchronous read then goes on from here.
beast::error_code parseBufferedBody(beast::flat_buffer& buf, RequestHead& head) {
  head.eager(true);
  while (!head.is_done()) {
    if (buf.size() == 0) return http::error::need_more;
    beast::error_code ec;
    std::size_t used = head.put(buf.data(), ec);
    buf.consume(used);
    if (ec) return ec;
    if (used == 0) return http::error::need_more;
  }
  return {};
}

// Reads from the socket the rest of a body whose buffered part
// parseBufferedBody has taken, into head, which keeps or drops it as told.
asio::awaitable<beast::error_code> readRestOfBody(Conn& conn, beast::flat_buffer& buf,
                                                  RequestHead& head) {
  if (auto ec = co_await rearmIfEmptied(conn)) co_return ec;
  auto [ec, n] = co_await http::async_read(conn.sock, buf, head, kTuple);
  co_return ec;
}

// Skips the rest of a chunked body the handler left unread, before its
// answer: whether it ended within kDrainLimit more bytes and kDrainTime.
asio::awaitable<bool> skipChunkedBody(Conn& conn, beast::flat_buffer& buf, RequestHead& head) {
  using namespace asio::experimental::awaitable_operators;
  head.discardBody();
  head.body_limit(kDrainLimit);
  // Most bodies come whole with their head: those cost no timer.
  beast::error_code ec = parseBufferedBody(buf, head);
  if (ec != http::error::need_more) co_return !ec;
  Timer timer(conn.sock.get_executor(), kDrainTime);
  auto ended = co_await (readRestOfBody(conn, buf, head) || timer.async_wait(asio::use_awaitable));
  co_return ended.index() == 0 && !std::get<0>(ended);
}

// Sends what the socket takes at once, without waiting; would-block counts as
// nothing sent. The socket takes a whole answer that fits its send buffer, as
// nearly every answer does, so only a large one waits for room, through the
// scheduler.
std::size_t sendNow(Socket& sock, std::string_view bytes, beast::error_code& ec) {
  if (!sock.non_blocking()) return 0;  // a write now could block the thread
  std::size_t sent = sock.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  return sent;
}

// The answer the server gives on its own to a head it will not serve, or an
// empty string when the connection just ends (the client went). A HEAD
// request, when its request line could be read, gets the answer without body.
std::string refusal(const beast::error_code& ec, bool unknownCoding, bool head) {
  if (unknownCoding) return PlainAnswer(501, "501 Not Implemented", head);
  if (ec == http::error::header_limit)
    return PlainAnswer(431, "431 Request Header Fields Too Large", head);
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
    return {};
  return PlainAnswer(400, "400 Bad Request", head);
}

// The client ended its stream or reset it: its request is cancelled, and its
// connection ends after the answer.
void clientEnded(Conn& c) {
  c.clientEnded = true;
  if (c.requestContext) c.requestContext->Cancel();
}

// Watches, while a handler runs, for the client going away, and then cancels
// the request's context. Nothing is taken off the stream: a peek tells a
// closed or broken connection from the next request's bytes. While there is
// nothing to peek at, a peeking read waits for what comes next. A wait for
// readability would do as well, but Asio re-arms the socket for it with a
// system call on every request; a read needs none, since the peek just made
// has seen the socket as it is, and whatever changes it from here wakes the
// read. The wait owns its connection, so it never outlives it.
void watchClient(std::shared_ptr<Conn> c) {
  c->watching = true;
  char byte;
  const ssize_t n = ::recv(c->sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return;  // the next request: the client is still there
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    clientEnded(*c);
    return;
  }
  const unsigned generation = c->watchGeneration;
  Socket& sock = c->sock;
  const asio::mutable_buffer peek = asio::buffer(&c->peeked, 1);  // before c moves
  sock.async_receive(
      peek, Socket::message_peek,
      [c = std::move(c), generation](const boost::system::error_code& ec, std::size_t) {
        if (ec == asio::error::operation_aborted || generation != c->watchGeneration) return;
        if (!ec) return;  // the next request's first byte
        clientEnded(*c);
      });
}

void stopWatching(Conn& c) {
  if (!c.watching) return;
  c.watching = false;
  ++c.watchGeneration;
  boost::system::error_code ignored;
  c.sock.cancel(ignored);  // the watch is the only operation pending now
}

// The request a handler sees; its body stays on the wire until ReadBody.
class ConnRequest final : public Request {
 public:
  ConnRequest(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buf, RequestHead& head)
      : conn_(conn), buf_(buf), head_(head) {
    ++conn_->requestSerial;
    expectContinue_ =
        head_.version() >= 11 && text::EqualFoldAscii(head_.header("Expect"), "100-continue");
  }
  ~ConnRequest() override {
    // Whatever the handler still runs for this request is abandoned now.
    if (conn_->requestContext) conn_->requestContext->Cancel();
    conn_->requestContext.reset();
  }

  std::string_view Method() const override { return head_.method(); }
  std::string_view Target() const override { return head_.target(); }
  std::string_view Header(std::string_view name) const override { return head_.header(name); }
  std::string_view PathValue(std::string_view) const override { return {}; }
  const context::Context& Context() const override {
    if (!conn_->requestContext) {
      conn_->requestContext.emplace();
      WatchWhenSettled();
    }
    return *conn_->requestContext;
  }

  asio::awaitable<errs::Result<std::string_view>> ReadBody() override {
    if (bodyTaken_) co_return errs::Result<std::string_view>{};
    bodyTaken_ = true;
    if (!head_.is_done()) {
      Socket& sock = conn_->sock;
      if (auto len = head_.content_length(); len && *len > kBodyLimit) {
        mustClose_ = true;
        co_return errs::Result<std::string_view>{{}, ErrBodyTooLarge};
      }
      if (expectContinue_ && !sentContinue_) {
        sentContinue_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(kContinue), kTuple);
        if (ec) {
          mustClose_ = true;
          co_return errs::Result<std::string_view>{{}, errs::Error::New(ec.message())};
        }
      }
      head_.body_limit(kBodyLimit);
      beast::error_code ec = parseBufferedBody(buf_, head_);
      if (ec == http::error::need_more) ec = co_await readRestOfBody(*conn_, buf_, head_);
      if (ec) {
        mustClose_ = true;
        // Framing past the unparsed-bytes bound counts against the body too.
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
          co_return errs::Result<std::string_view>{{}, ErrBodyTooLarge};
        co_return errs::Result<std::string_view>{{}, errs::Error::New(ec.message())};
      }
      WatchWhenSettled();
    }
    co_return errs::Result<std::string_view>{head_.body(), {}};
  }

  // Starts watching for the client's going once the request has been read
  // whole and nothing of a next one waits (from then on the handler does not
  // read, so the connection's stream is free to watch), and only for a
  // handler that took the request's context: a wait and its cancellation on
  // every request would cost the others for nothing. Even then the watch
  // starts only once the handler waits for something and this thread gets
  // round to it: a handler that finishes without waiting never pays for a
  // watch on its socket (a system call to peek at it).
  void WatchWhenSettled() const {
    if (!conn_->requestContext || !head_.is_done() || buf_.size() != 0 || conn_->watching) return;
    asio::post(conn_->sock.get_executor(), [c = conn_, serial = conn_->requestSerial] {
      if (c->requestSerial == serial && c->requestContext && !c->watching) watchClient(c);
    });
  }
  bool mustClose() const { return mustClose_; }
  // Whether a client waiting for 100 Continue was never told to send its body.
  bool continueWithheld() const { return expectContinue_ && !sentContinue_; }

 private:
  const std::shared_ptr<Conn>& conn_;
  beast::flat_buffer& buf_;
  RequestHead& head_;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool bodyTaken_ = false;
  bool mustClose_ = false;
};

// Writes the failure report of a handler that threw: the client, the
// exception's text and the stack where it was thrown, innermost first.
void reportPanic(const Socket& sock, std::string_view what) {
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
  text::WriteAll(STDERR_FILENO, report);
}

// Reads and drops what the client still sends, up to kLingerLimit bytes or
// its end of stream.
asio::awaitable<void> dropIncoming(Socket& sock) {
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
asio::awaitable<void> lingerRead(Socket& sock) {
  using namespace asio::experimental::awaitable_operators;
  Timer timer(sock.get_executor(), kLingerTime);
  co_await (dropIncoming(sock) || timer.async_wait(asio::use_awaitable));
}

void trimString(std::string& s) {
  if (s.capacity() > kKeptCapacity) std::string().swap(s);
}

// Session is one connection's state across its requests: the bytes read but
// not yet parsed, and the buffers a request's head, body and answer are kept
// in, which keep their capacity from one request to the next.
struct Session {
  Session(std::shared_ptr<Conn> c, const Handler& h, const std::atomic<bool>& d)
      : conn(std::move(c)), handler(h), draining(d), buf(kUnparsedLimit) {}

  asio::awaitable<Outcome> serveOne();
  // Gives back what a large request made the buffers take.
  void trim() {
    if (buf.size() == 0 && buf.capacity() > kKeptCapacity) buf.shrink_to_fit();
    trimString(store.bytes);
    trimString(store.body);
    trimString(out);
    if (store.fields.capacity() > 256) std::vector<HeadStore::Field>().swap(store.fields);
  }

  std::shared_ptr<Conn> conn;
  const Handler& handler;
  const std::atomic<bool>& draining;
  beast::flat_buffer buf;
  HeadStore store;
  ResponseBuffer answer;
  std::string out;
  // Whether bytes came in behind a request before its answer went out: a
  // client that pipelines may have more on their way when the connection
  // closes.
  bool pipelined = false;
};

asio::awaitable<Outcome> Session::serveOne() {
  Socket& sock = conn->sock;
  RequestHead head(store);
  head.header_limit(kHeaderLimit);
  head.body_limit(boost::none);  // the request's own limit applies in ReadBody
  auto ec = co_await readHead(*conn, buf, head);
  // An HTTP/1.0 request has no transfer codings: one that names some frames
  // its body in a way that cannot be trusted (a proxy before this server may
  // have framed it otherwise), so it is refused before its body is read.
  const bool oldCoded = head.version() == 10 && head.hasTransferEncoding();
  // A transfer coding other than chunked alone leaves the body's end unknown,
  // and guessing it would let the body pass for the next request; such a
  // request is refused before its body is read. A second Transfer-Encoding
  // line that the parser refused counts as such a list too.
  const bool unknownCoding =
      !oldCoded && ((!ec && head.hasTransferEncoding() && !head.onlyChunked()) ||
                    (ec == http::error::bad_transfer_encoding && head.hasTransferEncoding()));
  if (!ec && oldCoded) ec = http::error::bad_transfer_encoding;
  // A request names the one host it is for (HTTP/1.0 may leave it out).
  if (!ec && !unknownCoding && !head.hostValid()) ec = http::error::bad_field;
  // A path with a broken percent escape is no request anyone can route; the
  // router relies on this check.
  if (!ec && !unknownCoding && !PathEscapesValid(head.target())) ec = http::error::bad_target;
  if (ec || unknownCoding) {
    std::string answer = refusal(ec, unknownCoding, head.isHead());
    if (answer.empty()) co_return Outcome::kClose;
    co_await asio::async_write(sock, asio::buffer(answer), kTuple);
    co_return Outcome::kLingerClose;
  }

  bool panicked = false;
  bool mustClose = false;
  bool continueWithheld = false;
  answer.Reset();
  {
    ConnRequest req(conn, buf, head);
    try {
      co_await handler(answer, req);
    } catch (const std::exception& e) {
      panicked = true;
      reportPanic(sock, e.what());
    } catch (...) {
      panicked = true;
      reportPanic(sock, "unknown exception");
    }
    stopWatching(*conn);
    mustClose = req.mustClose();
    continueWithheld = req.continueWithheld();
  }  // the request's context is cancelled here

  bool keepAlive = head.keepAlive() && !mustClose && !draining.load() && !conn->clientEnded;
  bool drain = false;
  if (keepAlive && !head.is_done()) {
    if (continueWithheld) {
      keepAlive = false;  // the client holds its body back; the stream cannot go on
    } else if (auto left = head.content_length_remaining()) {
      // The rest of a body of known length is skipped after the answer.
      drain = *left <= kDrainLimit;
      keepAlive = drain;
    } else {
      keepAlive = co_await skipChunkedBody(*conn, buf, head);
    }
  }
  out.clear();
  if (panicked) {
    RenderEmpty(out, head.version(), 500, keepAlive);
  } else {
    answer.Render(out, head.version(), head.isHead(), keepAlive);
  }
  beast::error_code wec;
  const std::size_t sent = sendNow(sock, out, wec);
  if (!wec && sent < out.size()) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out) + sent, kTuple);
    wec = ec;
  }
  if (wec) co_return Outcome::kClose;
  if (drain) {
    head.discardBody();
    head.body_limit(kDrainLimit);
    auto [dec, dn] = co_await http::async_read(sock, buf, head, kTuple);
    if (dec == http::error::body_limit || dec == http::error::buffer_overflow)
      co_return Outcome::kLingerClose;
    if (dec) co_return Outcome::kClose;
  }
  if (keepAlive) co_return Outcome::kKeep;
  // The client ended its stream with everything read: nothing is left to drop.
  if (conn->clientEnded) co_return Outcome::kClose;
  // The client may still be sending when its body is not all read, when a
  // request of its waits behind this one, when it has pipelined before (more
  // may be on their way), or when the last read left something behind.
  const bool maySend = !head.is_done() || buf.size() != 0 || pipelined || !conn->readEmptied;
  co_return maySend ? Outcome::kLingerClose : Outcome::kClose;
}

}  // namespace

asio::awaitable<void> ServeConnection(std::shared_ptr<Conn> conn, const Handler& handler,
                                      const std::atomic<bool>& draining) {
  Session s(conn, handler, draining);
  Conn& c = *conn;
  bool linger = false;
  // Answers go out without waiting when the socket has room (see sendNow),
  // and a read that empties the socket spares the next one a failed attempt.
  boost::system::error_code nbec;
  c.sock.non_blocking(true, nbec);
  EnableEmptyReports(c.sock.native_handle());
  // Whether what was read since the last request is empty lines alone.
  bool blank = false;
  for (;;) {
    if (s.buf.size() == 0 || blank) {
      // The first byte of the next request makes the connection active.
      // After a read that emptied the socket this waits for its next edge
      // without first trying a read that would fail. The answer written
      // since that read would have shown a reset that came with its bytes;
      // after empty lines alone, nothing was written, so a wait shows it.
      if (blank && co_await rearmIfEmptied(c)) break;
      auto [ec, n] = co_await c.sock.async_read_some(
          EmptyAwareBuffer{s.buf.prepare(4096), &c.readEmptied}, kTuple);
      if (ec) break;
      s.buf.commit(n);
    } else {
      s.pipelined = true;
      // A request pipelined behind the last one waits its turn behind this
      // thread's other connections, as one that had to be read would: a
      // client sending many at once cannot hold the thread until they end.
      co_await asio::post(c.sock.get_executor(), asio::use_awaitable);
    }
    // Empty lines before a request are ignored, and leave the connection
    // as it was.
    blank = !DropEmptyLines(s.buf);
    if (blank) continue;
    int from = c.state.load();
    if (from == kClosed || !c.state.compare_exchange_strong(from, kActive)) break;
    Outcome out = Outcome::kClose;
    try {
      out = co_await s.serveOne();
    } catch (const std::exception& e) {
      // Nothing of a failed exchange can be trusted: the connection ends.
      text::WriteAll(STDERR_FILENO, std::string("http: connection failed: ") + e.what() + "\n");
    }
    linger = out == Outcome::kLingerClose;
    if (out != Outcome::kKeep || draining.load()) break;
    int active = kActive;
    if (!c.state.compare_exchange_strong(active, kIdle)) break;
    s.trim();
  }
  c.state.store(kClosed);
  boost::system::error_code ec;
  c.sock.shutdown(Socket::shutdown_send, ec);
  if (linger) co_await lingerRead(c.sock);
  c.sock.close(ec);
}

}  // namespace accrual::httpserver
