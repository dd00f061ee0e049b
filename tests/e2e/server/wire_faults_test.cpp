// Requests whose framing or addressing a server must not guess at: transfer
// codings it cannot take off, HTTP/1.0 requests that name codings anyway, and
// requests without the Host their version asks for. Also the later minor
// versions of HTTP/1, which are served as HTTP/1.1, and empty lines before a
// request, which are ignored, however the server's reads cut them; and how
// the connection ends: when the client asks, when an unread body is too long
// to skip, and when requests are pipelined behind the last one answered.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/server/wire.h"

namespace accrual {
namespace {

using namespace std::chrono_literals;
using wire::request;

class WireFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new e2e::Service(); }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static uint16_t port() { return svc_->port(); }
  static e2e::Service* svc_;
};
e2e::Service* WireFaults::svc_ = nullptr;

// Reads one answer per status line given, each expected to have it as its
// status line;
// then expects the server to close, or the connection to go on.
void expectAnswersAndFate(e2e::Conn& conn, const std::vector<std::string>& statusLines,
                          bool closes) {
  e2e::Response r;
  for (const std::string& statusLine : statusLines) {
    r = conn.ReadResponse();
    EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")), statusLine);
  }
  if (closes) {
    EXPECT_TRUE(r.raw.starts_with("HTTP/1.0") || r.Header("Connection") == "close");
    EXPECT_TRUE(conn.ClosedByPeer());
  } else {
    EXPECT_FALSE(r.HasHeader("Connection") && r.raw.starts_with("HTTP/1.1"));
    conn.Send(request("GET", "/api/orders/"));  // the connection goes on
    EXPECT_EQ(conn.ReadResponse().status, 404);
  }
}

// A chunked body of count chunks of size bytes each.
std::string chunks(int count, std::size_t size) {
  char line[16];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  std::string body;
  for (int i = 0; i < count; ++i) body.append(line).append(size, 'c').append("\r\n");
  return body + "0\r\n\r\n";
}

struct Case {
  const char* name;
  std::string request;
  std::string statusLine;  // the whole status line expected
  bool closes;             // whether the server closes after answering
};

TEST_F(WireFaults, EachRequestGetsItsAnswerAndKeepsOrEndsTheConnection) {
  const std::string put = "PUT /api/goods ";
  const std::string body = "2\r\n{}\r\n0\r\n\r\n";
  const std::string goodsPut = request("PUT", "/api/goods");
  const std::vector<Case> cases = {
      // Transfer codings other than exactly "chunked".
      {"gzip then chunked",
       request("PUT", "/api/goods", "Transfer-Encoding: gzip, chunked\r\n") + body,
       "HTTP/1.1 501 Not Implemented", true},
      {"gzip and chunked on two lines",
       request("PUT", "/api/goods", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") +
           body,
       "HTTP/1.1 501 Not Implemented", true},
      {"chunked on two lines",
       request("PUT", "/api/goods",
               "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
           body,
       "HTTP/1.1 501 Not Implemented", true},
      {"chunked then gzip on two lines",
       request("PUT", "/api/goods", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") +
           body,
       "HTTP/1.1 501 Not Implemented", true},
      {"chunked with a parameter",
       request("PUT", "/api/goods", "Transfer-Encoding: chunked;q=1\r\n") + body,
       "HTTP/1.1 501 Not Implemented", true},
      {"gzip alone", request("PUT", "/api/goods", "Transfer-Encoding: gzip\r\n") + "xx",
       "HTTP/1.1 501 Not Implemented", true},
      {"chunked alone", request("PUT", "/api/goods", "Transfer-Encoding: chunked\r\n") + body,
       "HTTP/1.1 405 Method Not Allowed", false},
      {"chunked among empty list items",
       request("PUT", "/api/goods", "Transfer-Encoding: , chunked,\r\n") + body,
       "HTTP/1.1 405 Method Not Allowed", false},
      // HTTP/1.0 has no transfer codings: a request that names some is framed
      // in a way no one can trust, and its body is never read.
      {"HTTP/1.0 with chunked and keep-alive",
       put + "HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
       "HTTP/1.1 400 Bad Request", true},
      {"HTTP/1.0 with chunked", put + "HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
       "HTTP/1.1 400 Bad Request", true},
      {"HTTP/1.0 with chunked and a length",
       put + "HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", true},
      {"HTTP/1.0 with gzip", put + "HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\nxx",
       "HTTP/1.1 400 Bad Request", true},
      {"HTTP/1.0 with keep-alive and no coding", put + "HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed", false},
      // An HTTP/1.0 client asking both to keep and to close its connection
      // has it closed, whatever the order.
      {"HTTP/1.0 with keep-alive, close", put + "HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed", true},
      {"HTTP/1.0 with close, keep-alive", put + "HTTP/1.0\r\nConnection: Close,Keep-Alive\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed", true},
      {"HTTP/1.0 with keep-alive and close on two lines",
       put + "HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed", true},
      {"HTTP/1.0 with close and keep-alive on two lines",
       put + "HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed", true},
      // HTTP/1.1 needs exactly one valid Host.
      {"no Host", put + "HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"two Host lines", put + "HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request",
       true},
      {"Host with a space", put + "HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       true},
      {"Host with a slash", put + "HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       true},
      {"Host with a quote", put + "HTTP/1.1\r\nHost: \"a\"\r\n\r\n", "HTTP/1.1 400 Bad Request",
       true},
      {"empty Host", put + "HTTP/1.1\r\nHost: \r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"Host with a port", put + "HTTP/1.1\r\nHost: example.com:8080\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", false},
      {"Host as an IPv6 literal", put + "HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", false},
      {"Host in capitals", put + "HTTP/1.1\r\nHost: Shop-7.EXAMPLE.com\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", false},
      // HTTP/1.0 may leave Host out, but one it sends must be valid and alone.
      {"HTTP/1.0 without Host", put + "HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed", false},
      {"HTTP/1.0 with a Host", put + "HTTP/1.0\r\nHost: a:80\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed", false},
      {"HTTP/1.0 with two Host lines",
       put + "HTTP/1.0\r\nHost: a\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"HTTP/1.0 with Host with a space",
       put + "HTTP/1.0\r\nHost: a b\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 400 Bad Request",
       true},
      // Later minor versions of HTTP/1 are served as HTTP/1.1; others as before.
      {"HTTP/1.2", put + "HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"HTTP/1.9", put + "HTTP/1.9\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"HTTP/1.9 without Host", put + "HTTP/1.9\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"HTTP/2.0", put + "HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"HTTP/0.9", put + "HTTP/0.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"HTTP/1.10", put + "HTTP/1.10\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      // The server reads 4 KiB first: a longer request line comes in two reads.
      {"HTTP/1.2 with a request line past 4 KiB",
       "PUT /api/goods?q=" + std::string(5000, 'a') + " HTTP/1.2\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", false},
      // Empty lines before a request line are ignored: here after a body (the
      // next request comes in a read of its own), and before the first one.
      {"an empty line after a body",
       request("PUT", "/api/goods", "Content-Length: 2\r\n") + "{}\r\n",
       "HTTP/1.1 405 Method Not Allowed", false},
      {"empty lines after a chunked body",
       request("PUT", "/api/goods", "Transfer-Encoding: chunked\r\n") + body + "\r\n\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", false},
      {"an empty line before the first request", "\r\n" + goodsPut,
       "HTTP/1.1 405 Method Not Allowed", false},
      {"a bare CR before a request", "\r" + goodsPut, "HTTP/1.1 400 Bad Request", true},
      // An unread body the server will not skip: the answer says the
      // connection ends.
      {"an unread chunked body past 256 KiB",
       request("PUT", "/api/goods", "Transfer-Encoding: chunked\r\n") + chunks(300, 1000),
       "HTTP/1.1 405 Method Not Allowed", true},
      {"an unread chunked body of 250 KB",
       request("PUT", "/api/goods", "Transfer-Encoding: chunked\r\n") + chunks(250, 1000),
       "HTTP/1.1 405 Method Not Allowed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Conn conn(port());
    conn.Send(c.request);
    expectAnswersAndFate(conn, {c.statusLine}, c.closes);
  }
}

// The same checks for requests that reach the server in pieces, each read
// by the server before the next is sent.
TEST_F(WireFaults, RequestsInPiecesAreTakenAsIfWhole) {
  struct Pieces {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> statusLines;  // one per answer expected, in order
    bool closes;
  };
  const std::string line = "PUT /api/goods HTTP/1.2\r\n";
  std::vector<std::string> byteByByte;
  for (char c : line) byteByByte.emplace_back(1, c);
  byteByByte.push_back("Host: x\r\n\r\n");
  // A request of exactly 4,080 bytes: the next one's request line is cut by
  // the server's first read of 4 KiB.
  std::string first = request("PUT", "/api/goods", "X-Pad: \r\n");
  first = request("PUT", "/api/goods", "X-Pad: " + std::string(4080 - first.size(), 'p') + "\r\n");
  const std::string chunkedHead = request("PUT", "/api/goods", "Transfer-Encoding: chunked\r\n");
  const std::string goodsPut = request("PUT", "/api/goods");
  const std::string k405 = "HTTP/1.1 405 Method Not Allowed", k400 = "HTTP/1.1 400 Bad Request";
  const std::vector<Pieces> cases = {
      // Later minor versions of HTTP/1 whatever the cut of the request line.
      {"HTTP/1.2 a byte at a time", byteByByte, {k405}, false},
      {"HTTP/1.9 cut before its CRLF",
       {"PUT /api/goods HTTP/1.9", "\r\nHost: x\r\n\r\n"},
       {k405},
       false},
      {"HTTP/1.2 cut between CR and LF",
       {"PUT /api/goods HTTP/1.2\r", "\nHost: x\r\n\r\n"},
       {k405},
       false},
      {"HTTP/1.2 cut before the minor version",
       {"PUT /api/goods HTTP/1.", "2\r\nHost: x\r\n\r\n"},
       {k405},
       false},
      {"HTTP/1.2 cut in the version",
       {"PUT /api/goods HT", "TP/1.2\r\nHost: x\r\n\r\n"},
       {k405},
       false},
      {"HTTP/1.2 pipelined after a 4,080-byte request",
       {first + line + "Host: x\r\n\r\n"},
       {k405, k405},
       false},
      {"HTTP/1.23 cut after HTTP/1.2",
       {"PUT /api/goods HTTP/1.2", "3\r\nHost: x\r\n\r\n"},
       {k400},
       true},
      {"HTTP/1.9 cut, without Host", {"PUT /api/goods HTTP/1.9", "\r\n\r\n"}, {k400}, true},
      {"HTTP/2.0 cut before its CRLF",
       {"PUT /api/goods HTTP/2.0", "\r\nHost: x\r\n\r\n"},
       {k400},
       true},
      // Empty lines before a request line, cut anywhere.
      {"an empty line in a read of its own", {"\r\n", request("PUT", "/api/goods")}, {k405}, false},
      {"an empty line cut between CR and LF", {"\r", "\n" + goodsPut}, {k405}, false},
      {"a pipelined request behind an empty line after a body",
       {request("PUT", "/api/goods", "Content-Length: 2\r\n") + "{}\r\n" +
        request("PUT", "/api/goods")},
       {k405, k405},
       false},
      // A chunked body the handler leaves unread is skipped if it ends soon
      // enough; otherwise the answer says the connection ends.
      {"an unread chunked body in two reads",
       {chunkedHead + "2\r\n{}\r\n", "0\r\n\r\n"},
       {k405},
       false},
      {"an unread chunked body that stops", {chunkedHead + "2\r\n{}\r\n"}, {k405}, true},
  };
  for (const Pieces& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Conn conn(port());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(conn.WaitUntilPeerRead(2s));
      }
      ASSERT_TRUE(conn.Send(c.pieces[i]));
    }
    expectAnswersAndFate(conn, c.statusLines, c.closes);
  }
}

// A client that pipelines requests and asks in one of them to close gets
// every answer up to that one before the connection ends: the requests
// behind it must not make the close a reset that destroys answers on their
// way.
TEST_F(WireFaults, CloseInAPipelineKeepsTheAnswersBeforeIt) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::string batch;
    // Past what the server reads at once: the requests behind the close are
    // still unread on its socket when it closes.
    const std::string pad = "X-Pad: " + std::string(200, 'p') + "\r\n";
    for (int i = 1; i <= 100; ++i)
      batch += request("GET", "/api/orders/", i == 50 ? "Connection: close\r\n" : pad);
    e2e::Conn conn(port(), /*quiet=*/true);
    ASSERT_TRUE(conn.Send(batch));
    std::this_thread::sleep_for(50ms);
    int answered = 0;
    e2e::Response r;
    while (answered < 50 && (r = conn.ReadResponse()).status == 404) ++answered;
    EXPECT_EQ(answered, 50);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(conn.ClosedByPeer());
  }
}

// A body under a coding the server cannot take off, or under any coding in
// an HTTP/1.0 request, is never handed to a handler: the rule it would spell
// as chunked data is not registered.
TEST_F(WireFaults, BodyUnderAnUnknownCodingIsNeverServed) {
  const std::string rule = R"({"match":"wire-faults-kettle","reward":10,"reward_type":"%"})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", rule.size());
  struct Coded {
    const char* version;
    const char* codings;
    int status;
  };
  for (const Coded& c :
       {Coded{"HTTP/1.1", "gzip, chunked", 501}, Coded{"HTTP/1.1", "chunked;q=1", 501},
        Coded{"HTTP/1.0", "chunked", 400}}) {
    SCOPED_TRACE(std::string(c.version) + " " + c.codings);
    e2e::Conn conn(port());
    conn.Send(std::string("POST /api/goods ") + c.version +
              "\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: " + c.codings +
              "\r\n\r\n" + size + "\r\n" + rule + "\r\n0\r\n\r\n");
    EXPECT_EQ(conn.ReadResponse().status, c.status);
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  auto r = e2e::Do(port(), "POST", "/api/goods", rule, {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;  // not 409: nothing was registered before
}

// A HEAD request refused before it is served gets the refusal's head alone:
// its length is announced, its text is not sent.
TEST_F(WireFaults, RefusedHeadRequestGetsNoBody) {
  for (const char* extra : {"Transfer-Encoding: gzip\r\n", "Host: b\r\n"}) {
    SCOPED_TRACE(extra);
    e2e::Conn conn(port());
    conn.Send(request("HEAD", "/api/orders/18", extra));
    // Everything the server sends until it closes.
    timeval patience{10, 0};
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(conn.fd(), chunk, sizeof chunk, 0)) > 0;) got.append(chunk, n);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 501 ") || got.starts_with("HTTP/1.1 400 ")) << got;
    EXPECT_NE(got.find("\r\nContent-Length: "), std::string::npos) << got;
    EXPECT_EQ(got.find("\r\n\r\n"), got.size() - 4) << got;
  }
}

}  // namespace
}  // namespace accrual
