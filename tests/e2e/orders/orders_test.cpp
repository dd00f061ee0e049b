/*
 * Checks the intake and look-up of orders over HTTP: what is accepted, what is refused and with
 * which message, and what a read of a known or unknown number returns. Each test gets its own
 * fixture and service object and so reuses numbers such as 18. Refusals are often followed by a
 * read expecting 204, which shows that nothing was registered. The last tests turn to many clients
 * at once and to bodies around the 8 MiB limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/orders/api.h"

namespace accrual {
namespace {

using api::expectError;
using api::getOrder;
using api::kJSON;
using api::postOrder;

class OrdersTest : public ::testing::Test {
 protected:
  // port_ below is initialized from this member, so the two must keep their order.
  e2e::Service service_;
  uint16_t port_ = service_.port();
};

TEST_F(OrdersTest, NewValidOrderIsAcceptedWithAnEmptyBody) {
  e2e::Response r = postOrder(port_, R"({"order":"18","goods":[{"description":"tv","price":5}]})");
  EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")), "HTTP/1.1 202 Accepted");
  api::expectEmpty(r, 202);

  e2e::Response info = getOrder(port_, "18");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.Header("Content-Type"), "application/json");
  // The calculator works on its own while this read is under way, so any of the three states may
  // be seen. No rule matches "tv", hence no accrual in the last one.
  EXPECT_TRUE(info.body == "{\"order\":\"18\",\"status\":\"REGISTERED\"}\n" ||
              info.body == "{\"order\":\"18\",\"status\":\"PROCESSING\"}\n" ||
              info.body == "{\"order\":\"18\",\"status\":\"PROCESSED\"}\n")
      << info.body;
}

TEST_F(OrdersTest, RefusedSubmissionsSayWhy) {
  struct Case {
    const char* name;
    e2e::Headers headers;
    std::string body;
    int status;
    std::string message;  // a prefix when it ends in ": "
  };
  // The number check is the Luhn sum: 18 gives 1 * 2 + 8 = 10, a multiple of ten, and 17 gives 9.
  // Rows meant to fail for another reason carry 18, so the number cannot be what refuses them.
  const Case cases[] = {
      {"content type with parameters",
       {{"Content-Type", "application/json; charset=utf-8"}},
       R"({"order":"18"})",
       400,
       "unsupported content type: application/json; charset=utf-8"},
      {"no content type", {}, R"({"order":"18"})", 400, "unsupported content type: "},
      {"content type in other case",
       {{"Content-Type", "Application/JSON"}},
       R"({"order":"18"})",
       400,
       "unsupported content type: Application/JSON"},
      {"empty body", kJSON, "", 400, "valid body required"},
      {"empty object", kJSON, "{}", 400, "invalid order number"},
      {"null", kJSON, "null", 400, "invalid order number"},
      {"number failing the check", kJSON, R"({"order":"17"})", 400, "invalid order number"},
      {"number that is no number", kJSON, R"({"order":"12a"})", 400, "invalid order number"},
      {"array", kJSON, "[]", 400, "cannot decode JSON body: "},
      {"number given as a JSON number", kJSON, R"({"order":18})", 400, "cannot decode JSON body: "},
      {"truncated", kJSON, R"({"order":"18")", 400, "cannot decode JSON body: "},
      {"price as a string", kJSON, R"({"order":"18","goods":[{"price":"5"}]})", 400,
       "cannot decode JSON body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Response r = postOrder(port_, c.body, c.headers);
    // A request without a content type yields a message that ends in ": " yet is complete, so it
    // is compared whole in the other branch.
    if (c.message.ends_with(": ") && c.message != "unsupported content type: ") {
      EXPECT_EQ(r.status, c.status) << r.raw;
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      // The size must exceed the prefix and the newline together, so some detail has to follow the
      // prefix. The only newline allowed is the last byte.
      EXPECT_TRUE(r.body.starts_with(c.message) && r.body.size() > c.message.size() + 1 &&
                  r.body.ends_with("\n") && r.body.find('\n') == r.body.size() - 1)
          << r.body;
    } else {
      expectError(r, c.status, c.message);
    }
  }
  // None of them registered anything.
  EXPECT_EQ(getOrder(port_, "18").status, 204);
}

TEST_F(OrdersTest, SecondSubmissionOfANumberConflicts) {
  api::expectEmpty(postOrder(port_, R"({"order":"125"})"), 202);
  // The goods differ from the first submission, yet the number alone decides the conflict.
  expectError(postOrder(port_, R"({"order":"125","goods":[]})"), 409, "order already registered");
}

TEST_F(OrdersTest, NumbersAreKeptAsWritten) {
  // All three have the numeric value 18, and each is accepted, so numbers are told apart as text
  // and not by value.
  api::expectEmpty(postOrder(port_, R"({"order":"0018"})"), 202);
  api::expectEmpty(postOrder(port_, R"({"order":"18"})"), 202);
  api::expectEmpty(postOrder(port_, R"({"order":"+18"})"), 202);

  EXPECT_EQ(api::pollUntilFinal(port_, "0018").body,
            "{\"order\":\"0018\",\"status\":\"PROCESSED\"}\n");
  EXPECT_EQ(api::pollUntilFinal(port_, "18").body, "{\"order\":\"18\",\"status\":\"PROCESSED\"}\n");
  // "+" stays itself in a path, so the number routes as sent.
  EXPECT_EQ(api::pollUntilFinal(port_, "+18").body,
            "{\"order\":\"+18\",\"status\":\"PROCESSED\"}\n");
}

TEST_F(OrdersTest, UnknownNumbersGet204WithTheErrorHeadersAndNoBody) {
  api::expectEmpty(postOrder(port_, R"({"order":"18"})"), 202);
  // "17" fails the number check but still gets 204 here, not 400. "%31%38" is 18 percent-encoded;
  // since 18 is registered, a 204 shows that the path is not decoded before the look-up.
  for (const char* number : {"26", "17", "abc", "%31%38"}) {
    SCOPED_TRACE(number);
    e2e::Response r = getOrder(port_, number);
    EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")), "HTTP/1.1 204 No Content");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.HasHeader("Content-Length"));
    // The raw bytes stop at the blank line that ends the head, so no body came along.
    EXPECT_TRUE(r.raw.ends_with("\r\n\r\n")) << r.raw;
  }
}

TEST_F(OrdersTest, ConcurrentSubmissionsOfOneNumberAcceptExactlyOne) {
  // Atomic because the client threads count into them at the same time.
  std::atomic<int> accepted = 0, conflicts = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&] {
      e2e::Response r = postOrder(port_, R"({"order":"4561261212345467"})");
      if (r.status == 202) ++accepted;
      if (r.status == 409) ++conflicts;
    });
  }
  // The threads hold references to the counters, so they must all be done before these are read or
  // go out of scope.
  for (auto& t : clients) t.join();
  EXPECT_EQ(accepted, 1);
  // 1 + 49 accounts for all 50 clients, so an answer with any other status fails the test too.
  EXPECT_EQ(conflicts, 49);
}

TEST_F(OrdersTest, OversizedBodyIsRefusedAndTheServiceGoesOn) {
  constexpr std::size_t kLimit = 8 * 1024 * 1024;
  {
    // A declared length past the limit is refused before the body is sent.
    e2e::Conn c(port_);
    // Sends the head alone and holds back the body, so the 413 must come from the declared length,
    // one byte over the limit.
    c.Send(
        "POST /api/orders HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Expect: 100-continue\r\nContent-Length: " +
        std::to_string(kLimit + 1) + "\r\n\r\n");
    expectError(c.ReadResponse(), 413, "request body too large");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // A chunked body is cut off once it passes the limit.
    e2e::Conn c(port_);
    c.Send(
        "POST /api/orders HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    // The chunk size line is hex: 100000 is 0x100000, or 1 MiB, the same as the run of spaces.
    const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
    // sent goes from 0 to 8 MiB inclusive, so up to nine chunks leave, one more than the limit
    // allows. The closing zero chunk is never sent, so the refusal cannot depend on seeing the end
    // of the body.
    for (std::size_t sent = 0; sent <= kLimit; sent += 0x100000) {
      if (!c.Send(chunk)) break;  // the service may stop reading at once
    }
    expectError(c.ReadResponse(), 413, "request body too large");
  }
  // The service still answers after both refusals, and 18 can be registered as usual.
  EXPECT_EQ(getOrder(port_, "18").status, 204);
  api::expectEmpty(postOrder(port_, R"({"order":"18"})"), 202);
}

TEST_F(OrdersTest, BodyJustUnderTheLimitIsTaken) {
  std::string body = R"({"order":"18","goods":[{"description":")";
  // The 64 bytes leave room for the JSON around the text, 39 before it and 14 after, so the body
  // ends up 11 bytes below the limit. Longer wrapping text would need a larger allowance.
  body.append(8 * 1024 * 1024 - 64, 'x');
  body += R"(","price":1}]})";
  api::expectEmpty(postOrder(port_, body), 202);
}

}  // namespace
}  // namespace accrual
