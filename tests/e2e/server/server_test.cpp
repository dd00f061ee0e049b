// The server's behaviour on the wire, against the built binary. The cases use
// paths and methods the router answers by itself, so they hold whatever the
// handlers behind the three routes do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/server/wire.h"

namespace accrual {
namespace {

using namespace std::chrono_literals;
using wire::endsWithFatalLine;
using wire::request;

// The same response with the Date value blanked, for byte-for-byte checks.
std::string withoutDate(std::string raw) {
  // The value pattern stops at the first CR, so one header line is matched and the CRLFs on both
  // sides are put back. "\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n" becomes "\r\nDate: -\r\n",
  // and the bytes around it stay as they were. Being static, the pattern is compiled once.
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(raw, date, "\r\nDate: -\r\n");
}

// Counts the places where needle begins. The search resumes one character after the last hit, not
// after its end, so overlapping hits count too: "aa" in "aaa" gives 2.
int countOf(const std::string& hay, std::string_view needle) {
  int n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// One service process is shared by the cases of this suite, since a start per case would be slow.
// A case must therefore leave it running and must not signal it; cases that end the service use
// Lifecycle and a service of their own.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new e2e::Service(); }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static uint16_t port() { return svc_->port(); }
  static e2e::Service* svc_;
};
e2e::Service* ServerTest::svc_ = nullptr;

TEST_F(ServerTest, UnknownPathsGet404InTheErrorForm) {
  // The whole raw answer is compared, so the order of the headers, their spelling and the absence
  // of further ones are all fixed here. The length 19 is the 18 characters of the text plus its
  // newline.
  const std::string want =
      "HTTP/1.1 404 Not Found\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Date: -\r\n"
      "Content-Length: 19\r\n"
      "\r\n"
      "404 page not found\n";
  // Near misses of the real routes. The path is matched as sent: case counts, doubled slashes and
  // ".." are not tidied away (tidying would turn the sixth target into a real order path), and a
  // query does not fill the empty number after "/api/orders/".
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/orders/"},
           {"POST", "/api/goods/"},
           {"GET", "/api/orders/18/x"},
           {"POST", "/API/goods"},
           {"GET", "/api//orders/18"},
           {"GET", "/api/orders/../orders/18"},
           {"GET", "/"},
           {"GET", "/api/orders/?number=18"},
       }) {
    SCOPED_TRACE(method + " " + target);
    auto r = e2e::Do(port(), method, target);
    EXPECT_EQ(withoutDate(r.raw), want);
  }
}

TEST_F(ServerTest, KnownPathWithOtherMethodGets405WithoutBodyOrAllow) {
  // Methods are compared with case, so "get" is not GET. FOO on an unknown path gives 405 where
  // GET on one gives 404 in the case above: an unknown method is refused whatever the path. HEAD
  // is not served through the GET route.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/goods"},
           {"GET", "/api/goods"},
           {"OPTIONS", "/api/goods"},
           {"GET", "/api/orders"},
           {"HEAD", "/api/orders/18"},
           {"POST", "/api/orders/18"},
           {"DELETE", "/api/orders/18"},
           {"FOO", "/api/goods"},
           {"FOO", "/nowhere"},
           {"get", "/api/orders/18"},
       }) {
    SCOPED_TRACE(method + " " + target);
    auto r = e2e::Do(port(), method, target);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.reason, "Method Not Allowed");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Content-Length"), "0");
    EXPECT_FALSE(r.HasHeader("Allow"));
    EXPECT_FALSE(r.HasHeader("Content-Type"));
  }
}

// 405 shows that a path reached the order route without asking the handler.
TEST_F(ServerTest, PercentEscapesRouteOnTheDecodedPathOnlyWhenEscapedTheStandardWay) {
  struct Case {
    std::string target;
    int status;
  };
  // Each target is sent with PUT, which no route takes, so 405 means the path matched a route and
  // 404 means it matched none. %6F is a plain "o" that needs no escape; escaping the decoded path
  // again would not give back the target, so the raw text is routed. The query takes no part in
  // routing, and a bad escape there does no harm.
  for (const auto& c : std::vector<Case>{
           {"/api/orders/%31%38", 405},  // number "%31%38", still one segment
           {"/api/orders/%2F18", 405},   // number "%2F18": no new segment appears
           {"/api/orders/%20", 405},     // decodes to " ", which escapes back the same
           {"/api/%6Frders/18", 404},    // routed as sent: no such path
           {"/api/goods%2F", 404},
           {"/api/goods%20", 404},  // decodes to "/api/goods "
           {"/api/goods?x=1", 405},
           {"/api/goods?", 405},
           {"/api/orders/18?x=%ZZ", 405},
       }) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(e2e::Do(port(), "PUT", c.target).status, c.status);
  }
}

TEST_F(ServerTest, BadPercentEscapeIsAMalformedRequest) {
  // The three ways an escape can be broken: two characters that are not hex digits, a percent sign
  // at the very end, and a single digit after it. A Conn is used instead of Do because the close
  // after the answer is checked as well.
  for (std::string target : {"/api/orders/1%ZZ", "/api/orders/18%", "/api/orders/18%4"}) {
    SCOPED_TRACE(target);
    e2e::Conn c(port());
    c.Send(request("GET", target));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST_F(ServerTest, AbsoluteFormTargetsRouteOnTheirPath) {
  EXPECT_EQ(e2e::Do(port(), "GET", "http://x/api/goods").status, 405);
  EXPECT_EQ(e2e::Do(port(), "PUT", "http://x/api/orders/18?q=1").status, 405);
  EXPECT_EQ(e2e::Do(port(), "GET", "http://x/api/goods/").status, 404);
  EXPECT_EQ(e2e::Do(port(), "GET", "http://x?q=/api/goods").status, 404);
  EXPECT_EQ(e2e::Do(port(), "GET", "foo://x/api/goods").status, 404);
  // The escape check looks at the same path that routing does.
  e2e::Conn c(port());
  c.Send(request("GET", "http://x/api/orders/1%ZZ?a=/b"));
  EXPECT_EQ(c.ReadResponse().status, 400);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, EveryAnswerCarriesDateAndNoServer) {
  auto r = e2e::Do(port(), "PUT", "/api/goods");
  // Checks the shape of the date, for example "Mon, 01 Jan 2024 00:00:00 GMT", not that it is the
  // current time.
  static const std::regex imf(
      "[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT");
  EXPECT_TRUE(std::regex_match(r.Header("Date"), imf)) << r.Header("Date");
  EXPECT_FALSE(r.HasHeader("Server"));
}

TEST_F(ServerTest, MalformedRequestGets400AndCloseWhileOthersGoOn) {
  for (std::string bad : {
           "GET /api/goods HTTP/1.1\r\nHost x\r\n\r\n",
           "GET /api/goods HTTX/1.1\r\n\r\n",
           "GET /api/goods HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
           "PUT /api/goods HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
           "PUT /api/goods HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
           "GET /api/goods HTTP/2.0\r\n\r\n",
           "\x01\x02\x03 garbage\r\n\r\n",
       }) {
    SCOPED_TRACE(bad);
    // The bystander is answered once before the bad request and once after it on the same
    // connection, so a 400 that disturbed other connections would show here. The Do call in
    // between shows that new connections are still taken.
    e2e::Conn idle(port());  // a bystander on keep-alive
    idle.Send(request("PUT", "/api/goods"));
    EXPECT_EQ(idle.ReadResponse().status, 405);

    e2e::Conn c(port());
    c.Send(bad);
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());

    EXPECT_EQ(e2e::Do(port(), "PUT", "/api/goods").status, 405);
    idle.Send(request("PUT", "/api/goods"));
    EXPECT_EQ(idle.ReadResponse().status, 405);
  }
}

TEST_F(ServerTest, HeadsUpTo1MiBPlus4096BytesAreServedLargerGet431) {
  // A request head of exactly `size` bytes: request line, headers, blank line.
  auto head = [](std::size_t size) {
    // request() ends with the header lines and the blank line's CRLF. Cutting those two characters
    // leaves the head open right after "X-Big: ", where the padding goes; tail then ends that
    // header and the head.
    std::string start = request("PUT", "/api/goods", "X-Big: ");
    start.resize(start.size() - 2);  // reopen the head after "X-Big: "
    std::string tail = "\r\n\r\n";
    // With 41 bytes in start and 4 in tail, the limit of 1,052,672 bytes takes 1,052,627 letters.
    // A size below 45 would wrap the unsigned subtraction, so callers must ask for more than that.
    return start + std::string(size - start.size() - tail.size(), 'a') + tail;
  };
  const std::size_t limit = (1 << 20) + 4096;
  {
    e2e::Conn c(port());
    c.Send(head(limit));
    EXPECT_EQ(c.ReadResponse().status, 405);
    // A second request on the same connection shows that the big head was consumed to its last
    // byte and left nothing behind to spoil the next one.
    c.Send(request("PUT", "/api/goods"));  // and the connection goes on
    EXPECT_EQ(c.ReadResponse().status, 405);
  }
  // The first size is one byte past the limit, to pin the boundary; the second is two reads of 4
  // KiB past it, so the client has more to send than the server needs to see to refuse.
  for (std::size_t size : {limit + 1, limit + 8192}) {
    SCOPED_TRACE(size);
    e2e::Conn c(port());
    c.Send(head(size));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST_F(ServerTest, KeepAliveServesRequestsInTurnAndPipelined) {
  e2e::Conn c(port());
  c.Send(request("PUT", "/api/goods"));
  auto first = c.ReadResponse();
  EXPECT_EQ(first.status, 405);
  // HTTP/1.1 connections persist by default, so the header is expected only where the connection
  // is about to end.
  EXPECT_FALSE(first.HasHeader("Connection"));
  c.Send(request("GET", "/api/orders/"));
  EXPECT_EQ(c.ReadResponse().status, 404);

  // Three requests leave in one send. The middle one has a different status, so answers given out
  // of order would be noticed, and the close asked for by the third must not cut off the first
  // two.
  c.Send(request("PUT", "/api/goods") + request("GET", "/api/orders/") +
         request("PUT", "/api/goods", "Connection: close\r\n"));
  EXPECT_EQ(c.ReadResponse().status, 405);
  EXPECT_EQ(c.ReadResponse().status, 404);
  auto last = c.ReadResponse();
  EXPECT_EQ(last.status, 405);
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  {
    e2e::Conn c(port());
    c.Send("PUT /api/goods HTTP/1.0\r\n\r\n");
    auto r = c.ReadResponse();
    // The first 13 characters hold the version, the status and the space after it: the answer to
    // an HTTP/1.0 request names HTTP/1.0 too.
    EXPECT_EQ(r.raw.substr(0, 13), "HTTP/1.0 405 ");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    e2e::Conn c(port());
    c.Send("PUT /api/goods HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 405);
    // In HTTP/1.0 closing is the default, so the server has to say that it keeps the connection.
    // The wish counts for one request: the next one below does not repeat it and is followed by a
    // close.
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    c.Send("GET /api/orders/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().status, 404);
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST_F(ServerTest, UnreadBodiesAreSkippedToKeepTheConnection) {
  e2e::Conn c(port());
  // Chunked, with an extension and a trailer.
  c.Send(request("PUT", "/api/goods", "Transfer-Encoding: chunked\r\n") +
         "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().status, 405);
  c.Send(request("PUT", "/api/goods", "Content-Length: 11\r\n") + "hello world");
  EXPECT_EQ(c.ReadResponse().status, 405);
  c.Send(request("GET", "/api/orders/"));
  EXPECT_EQ(c.ReadResponse().status, 404);
}

TEST_F(ServerTest, LargeUnreadBodyEndsTheConnectionAfterTheAnswer) {
  {
    e2e::Conn c(port());
    // The announced length alone shows that the body is too long to skip, so the answer can
    // already say close. Just 100,000 of the 10,000,000 bytes are sent; the server must not wait
    // for the others before answering.
    c.Send(request("PUT", "/api/goods", "Content-Length: 10000000\r\n") + std::string(100000, 'a'));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {  // a chunked one is only found too large while skipping it
    e2e::Conn c(port());
    // Size 10000 is hex, so each chunk carries 65,536 bytes. Four of them make exactly 256 KiB and
    // the fifth goes past it; six are sent, and the closing 0 chunk never comes.
    std::string chunk = "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
    std::string req = request("PUT", "/api/goods", "Transfer-Encoding: chunked\r\n");
    for (int i = 0; i < 6; ++i) req += chunk;
    c.Send(req);
    EXPECT_EQ(c.ReadResponse().status, 405);
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST_F(ServerTest, ExpectContinueUnansweredWhenTheBodyIsNotRead) {
  e2e::Conn c(port());
  // The five announced bytes are never sent, as a client waiting for 100 Continue would hold them
  // back. The server cannot know whether they will still follow, so the connection cannot carry
  // another request and has to end.
  c.Send(request("PUT", "/api/goods", "Content-Length: 5\r\nExpect: 100-continue\r\n"));
  auto r = c.ReadResponse();
  EXPECT_EQ(r.status, 405);  // no 100 Continue before it
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, IdleConnectionsDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<e2e::Conn>> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(std::make_unique<e2e::Conn>(port()));
  // Half of the 500 connections stay silent and half stop inside the request line. They are held
  // open until the test returns, so the request below is served with all of them pending.
  for (int i = 0; i < 500; i += 2) idle[i]->Send("PUT /api");  // half a request line
  EXPECT_EQ(e2e::Do(port(), "PUT", "/api/goods").status, 405);
}

// Life-cycle cases start a service of their own.

bool accepting(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On loopback the kernel completes the connection for a listening socket by itself, so success
  // means that something listens, not that the service has accepted. Each successful probe also
  // gives the service a connection that closes without sending anything.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

e2e::ServiceOptions notWaiting(const std::string& address) {
  e2e::ServiceOptions opts;
  opts.address = address;
  // The constructor then returns without waiting for the service to serve, which suits addresses
  // that are meant to fail. Callers must wait themselves, by WaitForStderr for a start or by Wait
  // for an exit.
  opts.wait_ready = false;
  return opts;
}

std::vector<std::string> logLines(const std::string& err) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < err.size()) {
    auto nl = err.find('\n', pos);
    // Without a further newline nl is npos and the count becomes huge; substr cuts it at the end
    // of the text. An unfinished last line is thus kept, while a final newline adds no empty one:
    // "a\nb" and "a\nb\n" both give two lines.
    out.push_back(err.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

TEST(Lifecycle, StartEntryNamesTheAddress) {
  e2e::Service svc;
  std::string addr = "127.0.0.1:" + std::to_string(svc.port());
  ASSERT_TRUE(svc.WaitForStderr("starting HTTP server", 5000ms));
  auto lines = logLines(svc.Stderr());
  ASSERT_FALSE(lines.empty());
  static const std::regex entry(
      "\\{\"level\":\"info\",\"ts\":[0-9.]+,\"caller\":\"[^\"]+\",\"msg\":\"starting HTTP "
      "server\",\"addr\":\"([^\"]*)\"\\}");
  std::smatch m;
  // The match must cover the whole line, so the fields, their order and the absence of others are
  // checked along with the address. The captures point into lines[0], which has to outlive m.
  ASSERT_TRUE(std::regex_match(lines[0], m, entry)) << lines[0];
  EXPECT_EQ(m[1].str(), addr);
}

TEST(Lifecycle, SigtermWhileIdleLogsOnceAndExitsZero) {
  e2e::Service svc;
  ASSERT_TRUE(svc.WaitForStderr("starting HTTP server", 5000ms));
  e2e::Conn keepAlive(svc.port());  // an idle keep-alive connection does not delay the exit
  keepAlive.Send(request("PUT", "/api/goods"));
  EXPECT_EQ(keepAlive.ReadResponse().status, 405);

  auto start = std::chrono::steady_clock::now();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(5s), 0);
  // Well under the 5 s given to a connection that has sent nothing and the 10 s deadline of the
  // drain, so an idle connection that was already answered must have been closed without either
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(keepAlive.ClosedByPeer(100ms));
  std::string err = svc.Stderr();
  EXPECT_EQ(countOf(err, "\"msg\":\"shutting down gracefully\""), 1) << err;
  // The closing brace and newline in the pattern make signal the last field of the entry.
  EXPECT_NE(err.find("\"msg\":\"shutting down gracefully\",\"signal\":\"terminated\"}\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("unexpected error"), std::string::npos) << err;
}

TEST(Lifecycle, SigintIsNamedInterrupt) {
  e2e::Service svc;
  // The service must have its handler in place by the time the constructor returns: before that,
  // the default action of SIGINT would end the process with no log entry.
  svc.Signal(SIGINT);
  EXPECT_EQ(svc.Wait(5s), 0);
  EXPECT_NE(svc.Stderr().find("\"signal\":\"interrupt\""), std::string::npos) << svc.Stderr();
}

// Waits until nothing accepts connections on the loopback port; false after
// timeout.
bool waitUntilRefused(uint16_t port, std::chrono::milliseconds timeout) {
  // The pause sits in the loop's step, so the first probe comes at once. A timeout of zero makes
  // no probe at all and returns false.
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(2ms)) {
    if (!accepting(port)) return true;
  }
  return false;
}

// The signals that the process pid lists under field in its status (SigPnd,
// ShdPnd, SigCgt: pending for its main thread, for any, caught by a handler),
// bit sig - 1 for sig; none once it has ended.
unsigned long long signalSet(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // An ended process that its parent has not yet waited for still has a status file, with state
    // Z. The State line comes before the signal lines, so this return is reached first.
    if (line.starts_with("State:") && line.find_first_of("ZX") != std::string::npos) return 0;
    // The colon check keeps a field from matching a longer name that begins the same way. The
    // value follows a tab, which stoull skips, and is hex without a prefix: SIGTERM alone reads
    // 0000000000004000.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  // Reached when the file cannot be opened, as after the process has been reaped, and also when no
  // line carries the field.
  return 0;
}

// SIGTERM is 15, so its bit is 1 << 14, or 0x4000. The constant is 64 bits wide because signal
// numbers run up to 64 on Linux.
unsigned long long bitOf(int sig) { return 1ull << (sig - 1); }

// Waits until the process pid has taken every sig sent to it, or has ended;
// false after timeout.
bool waitUntilSignalTaken(pid_t pid, int sig, std::chrono::milliseconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(2ms)) {
    // A signal sent to the process as a whole is pending in ShdPnd, one aimed at its main thread
    // in SigPnd, so both are looked at.
    if (!((signalSet(pid, "SigPnd") | signalSet(pid, "ShdPnd")) & bitOf(sig))) return true;
  }
  return false;
}

// Whether the server has sent nothing on c so far, not even its end of stream.
bool nothingCameBack(const e2e::Conn& c) {
  char byte;
  // Peeking leaves any byte in place for a later ReadResponse. At the end of the stream recv
  // returns 0 and with data 1, so neither counts as silence; a reset fails with another errno and
  // does not count either.
  return ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
         (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(Lifecycle, RequestArrivingDuringTheDrainIsAnsweredWithClose) {
  e2e::Service svc;
  e2e::Conn c(svc.port());
  c.Send("PUT /api/goods HTTP/1.1\r\n");  // begun before the signal: active
  // The signal must find the request begun on the server's side. If it arrived before these bytes
  // were read, the connection would still look like one that had sent nothing.
  ASSERT_TRUE(c.WaitUntilPeerRead(5000ms));
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitForStderr("shutting down gracefully", 5000ms));
  ASSERT_TRUE(waitUntilRefused(svc.port(), 5000ms));  // the listener goes first
  // The drain waits for the request begun: its connection is held, unanswered.
  EXPECT_EQ(svc.Wait(0s), -1);
  EXPECT_TRUE(c.WaitUntilPeerRead(0ms));
  EXPECT_TRUE(nothingCameBack(c));

  // A second signal is not waited for: the drain runs on. It goes to the
  // service's handler, not to the default action that would end the process.
  EXPECT_TRUE(signalSet(svc.pid(), "SigCgt") & bitOf(SIGTERM));
  // The log entry awaited above shows that the first SIGTERM was taken. That matters because a
  // standard signal already pending absorbs another of its kind, and the service would then see
  // just one.
  svc.Signal(SIGTERM);
  ASSERT_TRUE(waitUntilSignalTaken(svc.pid(), SIGTERM, 5000ms));
  EXPECT_EQ(svc.Wait(0s), -1);
  EXPECT_TRUE(c.WaitUntilPeerRead(0ms));
  EXPECT_TRUE(nothingCameBack(c));

  // Completes the request begun before the signal. Nothing in it asks to close, so the Connection
  // header below comes from the shutdown, and the exit with 0 can follow once this answer is out.
  c.Send("Host: x\r\n\r\n");
  auto r = c.ReadResponse();
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(svc.Wait(5s), 0);
  EXPECT_EQ(countOf(svc.Stderr(), "\"msg\":\"shutting down gracefully\""), 1) << svc.Stderr();
}

// Whether this machine can listen on the IPv6 loopback address.
bool hasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_addr = in6addr_loopback;
  // The port is left at 0, so the kernel picks a free one and the bind cannot fail for a port in
  // use. It does fail when the machine knows IPv6 but has no ::1 address.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0;
  ::close(fd);
  return ok;
}

TEST(Lifecycle, EmptyHostListensOnEveryInterface) {
  uint16_t port = e2e::FreePort();
  std::string address = ":";
  address += std::to_string(port);
  e2e::Service svc(notWaiting(address));
  ASSERT_TRUE(svc.WaitForStderr("starting HTTP server", 5000ms)) << svc.Stderr();
  EXPECT_EQ(e2e::Do(port, "PUT", "/api/goods").status, 405);  // IPv4 loopback
}

TEST(Lifecycle, EmptyHostListensOnIPv6Too) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  uint16_t port = e2e::FreePort();
  std::string address = ":";
  address += std::to_string(port);
  e2e::Service svc(notWaiting(address));
  ASSERT_TRUE(svc.WaitForStderr("starting HTTP server", 5000ms)) << svc.Stderr();
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = htons(port);
  addr6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6), 0)
      << "[::1] refused although the machine has IPv6";
  std::string req = request("PUT", "/api/goods");
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char buf[64] = {};
  // More than 12 bytes must arrive, since "HTTP/1.1 405" is 12 long and is compared next. One byte
  // of the buffer is left unused, so the text stays terminated.
  ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 405");
  ::close(fd);
}

TEST(Lifecycle, HostNameIsResolvedAtStart) {
  uint16_t port = e2e::FreePort();
  std::string address = "localhost:";
  address += std::to_string(port);
  e2e::Service svc(notWaiting(address));
  ASSERT_TRUE(svc.WaitForStderr("starting HTTP server", 5000ms)) << svc.Stderr();
  // The entry repeats the address as it was given, with the name and not the number it resolved
  // to.
  EXPECT_NE(svc.Stderr().find("\"addr\":\"" + address + "\""), std::string::npos);
  EXPECT_EQ(svc.Wait(0s), -1);  // serving
}

TEST(Lifecycle, AcceptFailuresAreReportedAndRetried) {
  e2e::ServiceOptions opts;
  opts.max_open_files = 64;
  e2e::Service svc(opts);
  std::vector<std::unique_ptr<e2e::Conn>> hog;
  // 80 connections exceed the 64 descriptors the service may hold. The clients still connect,
  // because the kernel completes connections that wait in the listen queue; what fails is the
  // service's accept.
  for (int i = 0; i < 80; ++i) hog.push_back(std::make_unique<e2e::Conn>(svc.port()));
  ASSERT_TRUE(svc.WaitForStderr("http: Accept error: too many open files", 5000ms)) << svc.Stderr();
  hog.clear();  // descriptors come back; the waiting connections get served
  // Served only if the service went on accepting after the failures, since this connection is
  // opened after them.
  EXPECT_EQ(e2e::Do(svc.port(), "PUT", "/api/goods").status, 405);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(10s), 0);
}

TEST(Lifecycle, AddressInUseFailsAtOnce) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back below. The
  // socket stays open and listening until the end of the test, so the service finds the port
  // taken.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  e2e::Service svc(notWaiting(address));
  EXPECT_EQ(svc.Wait(5s), 1);
  std::string err = svc.Stderr();
  EXPECT_TRUE(endsWithFatalLine(err, "listen tcp " + address + ": bind: address already in use"))
      << err;
  // The start entry may not be logged before the address is bound, or a failed start would look
  // like a good one.
  EXPECT_EQ(err.find("starting HTTP server"), std::string::npos) << err;
  ::close(fd);
}

TEST(Lifecycle, MalformedAddressFailsAtOnce) {
  // No port at all, a port above 65535, and a port that is not a number. The reasons differ, so
  // just the part of the message up to the address is compared.
  for (std::string address : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:x1"}) {
    SCOPED_TRACE(address);
    e2e::Service svc(notWaiting(address));
    EXPECT_EQ(svc.Wait(5s), 1);
    EXPECT_TRUE(endsWithFatalLine(svc.Stderr(), "listen tcp " + address + ": ")) << svc.Stderr();
  }
}

}  // namespace
}  // namespace accrual

namespace accrual {
namespace {

// The service's standard error is a pipe whose reader has gone: log writes
// fail, and the service must go on serving and stop cleanly all the same.
TEST(Lifecycle, LostLogReaderDoesNotEndTheService) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  uint16_t port = e2e::FreePort();
  // The text is built before the fork, so the child has nothing to do but system calls until it
  // becomes the service.
  std::string address = "127.0.0.1:" + std::to_string(port);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child closes the read end as well: a copy left open in the service would count as a reader
  // and keep the pipe alive. If the exec fails, _exit leaves without running the test program's
  // exit handlers or flushing its buffers a second time.
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(ACCRUAL_BINARY, ACCRUAL_BINARY, "-a", address.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);  // nobody reads what the service logs
  ::close(fds[1]);

  ASSERT_TRUE(e2e::WaitForPort(port, 10s)) << "the service ended at its first log entry";
  e2e::Conn probe(port);
  probe.Send(request("PUT", "/api/goods"));
  EXPECT_EQ(probe.ReadResponse().status, 405);

  ::kill(pid, SIGTERM);  // logs "shutting down gracefully" into the dead pipe
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Writing to a pipe without readers raises SIGPIPE, whose default action ends the process. That
  // would show here as an end by signal 13 instead of an exit.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace accrual
