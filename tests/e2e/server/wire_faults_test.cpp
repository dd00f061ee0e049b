// Requests whose framing or addressing a server must not guess at: transfer
// codings it cannot take off, HTTP/1.0 requests that name codings anyway, and
// HTTP/1.1 requests without exactly one valid Host. Also the later minor
// versions of HTTP/1, which are served as HTTP/1.1.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/server/wire.h"

namespace {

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

struct Case {
  const char* name;
  std::string request;
  std::string statusLine;  // the whole status line expected
  bool closes;             // whether the server closes after answering
};

TEST_F(WireFaults, EachRequestGetsItsAnswerAndKeepsOrEndsTheConnection) {
  const std::string put = "PUT /api/goods ";
  const std::string body = "2\r\n{}\r\n0\r\n\r\n";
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
      // HTTP/1.0 has no transfer codings: answered, then closed.
      {"HTTP/1.0 with chunked and keep-alive",
       put + "HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
       "HTTP/1.0 405 Method Not Allowed", true},
      {"HTTP/1.0 with keep-alive and no coding", put + "HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed", false},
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
      {"HTTP/1.0 without Host", put + "HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed", false},
      // Later minor versions of HTTP/1 are served as HTTP/1.1; others as before.
      {"HTTP/1.2", put + "HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"HTTP/1.9", put + "HTTP/1.9\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"HTTP/1.9 without Host", put + "HTTP/1.9\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"HTTP/2.0", put + "HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"HTTP/0.9", put + "HTTP/0.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"HTTP/1.10", put + "HTTP/1.10\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Conn conn(port());
    conn.Send(c.request);
    e2e::Response r = conn.ReadResponse();
    EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")), c.statusLine);
    if (c.closes) {
      EXPECT_TRUE(r.raw.starts_with("HTTP/1.0") || r.Header("Connection") == "close");
      EXPECT_TRUE(conn.ClosedByPeer());
    } else {
      conn.Send(request("GET", "/api/orders/"));  // the connection goes on
      EXPECT_EQ(conn.ReadResponse().status, 404);
    }
  }
}

// A body under a coding the server cannot take off is never handed to a
// handler: the rule it would spell as chunked data is not registered.
TEST_F(WireFaults, BodyUnderAnUnknownCodingIsNeverServed) {
  const std::string rule = R"({"match":"wire-faults-kettle","reward":10,"reward_type":"%"})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", rule.size());
  for (const char* codings : {"gzip, chunked", "chunked;q=1"}) {
    SCOPED_TRACE(codings);
    e2e::Conn conn(port());
    conn.Send(request("POST", "/api/goods",
                      std::string("Content-Type: application/json\r\nTransfer-Encoding: ") +
                          codings + "\r\n") +
              size + "\r\n" + rule + "\r\n0\r\n\r\n");
    EXPECT_EQ(conn.ReadResponse().status, 501);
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
