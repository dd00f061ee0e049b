/*
 * Sends fake requests through the counting handler from several threads and checks the totals,
 * then checks how the text exposition escapes its values. The requests go from serve through the
 * handler that RequestMetrics wraps around testRouter's routes. Results are read back in two ways,
 * by Answered for single counts and by Expose for the whole text, and a scraper does both while
 * the counts are still changing.
 */
#include "internal/admin/request_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>

namespace accrual::admin {
namespace {

namespace asio = boost::asio;

// A request with only a method and a target; headers, path values and body come back empty.
class FakeRequest final : public httpserver::Request {
 public:
  FakeRequest(std::string method, std::string target)
      : method_(std::move(method)), target_(std::move(target)) {}
  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  std::string_view Header(std::string_view) const override { return {}; }
  std::string_view PathValue(std::string_view) const override { return {}; }
  asio::awaitable<errs::Result<std::string_view>> ReadBody() override {
    co_return errs::Result<std::string_view>{};
  }
  const context::Context& Context() const override { return ctx_; }

 private:
  // Method and Target return views into these strings, so the views last only as long as the
  // request.
  std::string method_, target_;
  context::Context ctx_;
};

// Drops whatever it is given, so the statuses checked later come from what the counting handler
// observed, not from this writer.
class FakeWriter final : public httpserver::ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int) override {}
  void Write(std::string_view) override {}
};

// Three routes over two patterns: GET and DELETE share "/items/{id}", which lets the test check
// that their durations land in one histogram.
httpserver::Router testRouter() {
  httpserver::Router r;
  r.Handle("GET", "/items/{id}", [](httpserver::ResponseWriter& w, httpserver::Request&) {
    w.Write("found");  // 200 without naming it
    // The outer lambda is a plain function that writes as soon as it is called; the empty
    // coroutine only supplies something to await.
    return []() -> asio::awaitable<void> { co_return; }();
  });
  r.Handle("POST", "/items", [](httpserver::ResponseWriter& w, httpserver::Request&) {
    w.WriteHeader(202);
    w.WriteHeader(500);  // ignored: the first status stands
    return []() -> asio::awaitable<void> { co_return; }();
  });
  r.Handle("DELETE", "/items/{id}",
           [](httpserver::ResponseWriter&, httpserver::Request&) -> asio::awaitable<void> {
             throw std::runtime_error("broken");
             // Never reached, but its presence makes the lambda a coroutine, so the exception
             // comes out when the handler is awaited and not when it is called.
             co_return;
           });
  return r;
}

// Serves method and target through h on the calling thread; whether the
// handler threw.
bool serve(const httpserver::Handler& h, std::string method, std::string target) {
  // Each call has its own io_context, so threads can serve at the same time without sharing one.
  asio::io_context ioc(1);
  bool threw = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        FakeRequest req(method, target);
        FakeWriter w;
        // Caught inside the coroutine, because asio::detached discards an exception that leaves
        // it.
        try {
          co_await h(w, req);
        } catch (const std::runtime_error&) {
          threw = true;
        }
      },
      asio::detached);
  // Returns only when the coroutine has finished, so its references to the locals and parameters
  // stay valid.
  ioc.run();
  return threw;
}

TEST(RequestMetrics, CountsEveryThreadsRequestsByRouteMethodAndStatus) {
  httpserver::Router router = testRouter();
  RequestMetrics metrics(router);
  httpserver::Handler h = metrics.Counted();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h] {
      for (int i = 0; i < kEach; ++i) {
        serve(h, "GET", "/items/7");
        serve(h, "POST", "/items");
      }
      // No route has this path, which gives 404; the PUT below has a known path with a wrong
      // method, which gives 405. Both are counted under an empty pattern.
      serve(h, "GET", "/elsewhere");
      serve(h, "PUT", "/items");
      EXPECT_TRUE(serve(h, "DELETE", "/items/7"));  // the failure still reaches the server
    });
  }
  // Scrapes meanwhile see each count only grow.
  std::atomic<bool> counting{true};
  std::thread scraper([&] {
    std::uint64_t last = 0;
    // The text is thrown away: Expose is called here so that it runs alongside the counting.
    while (counting.load()) {
      std::string text;
      Exposition out(text);
      metrics.Expose(out);
      std::uint64_t now = metrics.Answered("GET", "/items/{id}", 200);
      EXPECT_GE(now, last);
      last = now;
    }
  });
  // The workers are joined before the flag is cleared, so the scraper goes on for as long as
  // requests are being counted.
  for (auto& t : threads) t.join();
  counting.store(false);
  scraper.join();

  struct Case {
    std::string method, pattern;
    int status;
    std::uint64_t want;
  };
  // With 4 threads and 500 rounds, GET and POST each reach 2000, and the requests made once per
  // thread reach 4. The 500 that the POST handler tries to set second must stay at 0.
  const Case cases[] = {
      {"GET", "/items/{id}", 200, kThreads * kEach},
      {"POST", "/items", 202, kThreads * kEach},
      {"POST", "/items", 500, 0},
      {"GET", "", 404, kThreads},
      {"PUT", "", 405, kThreads},
      {"DELETE", "/items/{id}", 500, kThreads},
  };
  for (const Case& c : cases)
    EXPECT_EQ(metrics.Answered(c.method, c.pattern, c.status), c.want)
        << c.method << " " << c.pattern << " " << c.status;

  std::string text;
  Exposition out(text);
  metrics.Expose(out);
  // The gauge must return to 0 although four of the handlers ended by throwing.
  EXPECT_NE(text.find("accrual_http_requests_in_flight 0\n"), std::string::npos) << text;
  // Two routes share a pattern: one histogram, counting both.
  const std::string both = std::to_string(kThreads * kEach + kThreads);
  // 2004 in all: 2000 GETs and the 4 failed DELETEs.
  EXPECT_NE(text.find("accrual_http_request_duration_seconds_count{route=\"/items/{id}\"} " + both +
                      "\n"),
            std::string::npos)
      << text;
  // Buckets are cumulative, so the +Inf one must equal the total count.
  EXPECT_NE(text.find("accrual_http_request_duration_seconds_bucket{route=\"/items/{id}\",le=\"+"
                      "Inf\"} " +
                      both + "\n"),
            std::string::npos)
      << text;
}

// Help text escapes backslash and newline but keeps its quotes, while label values escape quotes
// as well. A sample without labels is printed without braces.
TEST(Exposition, EscapesLabelValuesAndHelp) {
  std::string text;
  Exposition out(text);
  out.Family("x_total", "counter", "a \\ and\na \"quote\"");
  out.Sample("x_total", {{"l", "a\"b\\c\nd"}}, std::uint64_t{3});
  out.Sample("y", {}, 0.5);
  EXPECT_EQ(text,
            "# HELP x_total a \\\\ and\\na \"quote\"\n"
            "# TYPE x_total counter\n"
            "x_total{l=\"a\\\"b\\\\c\\nd\"} 3\n"
            "y 0.5\n");
}

}  // namespace
}  // namespace accrual::admin
