/*
 * Feeds literal bytes to ParseResponse, with no socket involved, and checks the verdict, the
 * number of bytes used and the fields filled in. The cases cover where a body ends, how the head
 * is split, what is refused at once, and what strict reading refuses on top. The eof argument
 * stands in for the server's close, so one input can be tried both as a stream still open and as
 * one that has ended.
 */
#include "tests/e2e/harness/httpclient/response.h"

#include <gtest/gtest.h>

#include <string>

namespace accrual::httpclient {
namespace {

// Moves the expectations to the end so they can default to a lenient reading of a request that was
// not HEAD.
Parse parse(std::string_view buf, bool eof, Response& out, std::size_t& used, Expect expect = {}) {
  return ParseResponse(buf, eof, expect, out, used);
}

// Each framing ends the response where it says, and bytes past it (the next
// response on a kept connection) are left alone.
TEST(ParseResponse, EndsWhereTheFramingSays) {
  struct Case {
    std::string name, response;
    Expect expect;
    std::string body;
  };
  // Only a status line, 17 bytes, so a parser that misses the end of the response either takes
  // bytes from it or asks for more.
  const std::string next = "HTTP/1.1 200 OK\r\n";
  // The 204 and 304 rows declare 7 bytes that never come: believing the length would eat "HTTP/1."
  // from the next response. The HEAD row declares 19, more than the 17 that follow, and would
  // wait. In the chunked row the sizes are hex, so 5 and A give 5 + 10 = 15 body bytes.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {}, "hello"},
      {"chunked with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-Sum: 1\r\n\r\n",
       {},
       "hello, world!!!"},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", {}, ""},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", {}, ""},
      {"continue", "HTTP/1.1 100 Continue\r\n\r\n", {}, ""},
      {"head", "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 19\r\n\r\n", {.head = true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    std::size_t used = 0;
    ASSERT_EQ(parse(c.response + next, false, r, used, c.expect), Parse::kDone);
    EXPECT_EQ(used, c.response.size());
    EXPECT_EQ(r.raw, c.response);
    EXPECT_EQ(r.body, c.body);
    // Every shorter piece waits for more, or is cut short once the stream ends.
    for (std::size_t n = 0; n < c.response.size(); ++n) {
      Response part;
      // Starts at n = 0, so even an empty buffer is a response so far, and a malformed one once
      // the stream has ended.
      ASSERT_EQ(parse(c.response.substr(0, n), false, part, used, c.expect), Parse::kNeedMore) << n;
      ASSERT_EQ(parse(c.response.substr(0, n), true, part, used, c.expect), Parse::kMalformed) << n;
    }
  }
}

TEST(ParseResponse, ABodyWithoutLengthRunsToTheClose) {
  const std::string response = "HTTP/1.0 200 OK\r\n\r\nall of it";
  Response r;
  std::size_t used = 0;
  // With neither a length nor chunks, the nine body bytes at hand may not be the last, so only eof
  // can complete the response.
  EXPECT_EQ(parse(response, false, r, used), Parse::kNeedMore);
  ASSERT_EQ(parse(response, true, r, used), Parse::kDone);
  EXPECT_EQ(used, response.size());
  EXPECT_EQ(r.body, "all of it");
}

TEST(ParseResponse, ReadsTheHead) {
  const std::string response =
      "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, POST \r\nconnection:\tClose\r\n"
      "X-Empty:\r\nAllow: PUT\r\nContent-Length: 0\r\n\r\n";
  Response r;
  std::size_t used = 0;
  ASSERT_EQ(parse(response, false, r, used), Parse::kDone);
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.reason, "Method Not Allowed");
  // The two Allow lines stay separate entries; Header then answers with the earlier one.
  ASSERT_EQ(r.headers.size(), 5u);
  EXPECT_EQ(r.Header("ALLOW"), "GET, POST");  // the first, without the blanks around it
  EXPECT_EQ(r.Header("Connection"), "Close");
  EXPECT_TRUE(r.Closes());
  // Header gives an empty string both for an empty value and for an absent header; only HasHeader
  // tells them apart.
  EXPECT_TRUE(r.HasHeader("x-empty"));
  EXPECT_FALSE(r.HasHeader("Date"));

  // r still holds the 405 here, so a reason left over from it would fail the check below. A status
  // line may also end right after the code.
  ASSERT_EQ(parse("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, r, used), Parse::kDone);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "");
  EXPECT_FALSE(r.Closes());
}

TEST(ParseResponse, RefusesWhatIsNoResponse) {
  // In the row with "2\r\nabc" the chunk promises two bytes, so the c sits where the line end must
  // be. The last row gives a chunk size too large to wait for.
  const std::string cases[] = {
      "200 OK\r\n\r\n",
      "HTTP/2 200 OK\r\n\r\n",
      "HTTP/1.1 20 OK\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/1.1 2x0 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
      "HTTP/1.1 200 OK\r\n: no name\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nx",
      "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n",
  };
  for (const std::string& c : cases) {
    Response r;
    std::size_t used = 0;
    // eof is false, so the parser must refuse on the bytes it has instead of asking for more.
    EXPECT_EQ(parse(c, false, r, used), Parse::kMalformed) << c;
  }
}

// Strict reading takes only what the service sends: HTTP/1.1 and bodies
// framed by Content-Length.
TEST(ParseResponse, StrictTakesOnlyTheServicesOwnFraming) {
  struct Case {
    std::string response;
    Parse want;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Parse::kDone},
      {"HTTP/1.1 204 No Content\r\n\r\n", Parse::kDone},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", Parse::kMalformed},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       Parse::kMalformed},
      {"HTTP/1.1 200 OK\r\n\r\nok", Parse::kMalformed},
  };
  for (const Case& c : cases) {
    Response r;
    std::size_t used = 0;
    EXPECT_EQ(parse(c.response, false, r, used, {.strict = true}), c.want) << c.response;
    // Read leniently, the same bytes pass, which pins the refusal above on strict alone. eof has
    // to be true for the last row, whose body has no length and ends with the stream.
    EXPECT_NE(parse(c.response, true, r, used, {}), Parse::kMalformed) << c.response;
  }
}

}  // namespace
}  // namespace accrual::httpclient
