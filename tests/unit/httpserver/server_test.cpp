// The server and router in process, behind handlers that read bodies, throw
// and wait, spoken to over loopback.
#include "internal/httpserver/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/httpserver/handler.h"
#include "internal/httpserver/router.h"
#include "tests/e2e/harness/harness.h"

namespace accrual {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using httpserver::Request;
using httpserver::ResponseWriter;

asio::awaitable<void> echo(ResponseWriter& w, Request& r) {
  auto body = co_await r.ReadBody();
  if (body.err.Is(httpserver::ErrBodyTooLarge)) {
    httpserver::Error(w, body.err.message(), 413);
    co_return;
  }
  if (body.err) {
    httpserver::Error(w, body.err.message(), 400);
    co_return;
  }
  w.SetHeader("Content-Type", "application/octet-stream");
  w.Write("len=" + std::to_string(body.value.size()) + ";");
  w.Write(body.value.substr(0, 64));
}

// Throws from a function of its own, which the failure report must name.
[[gnu::noinline]] void refuseFromDeepInside(int depth) {
  if (depth > 0) throw std::runtime_error("boom in handler");
}

asio::awaitable<void> thrower(ResponseWriter& w, Request&) {
  w.Write("partial answer that must not reach the client");
  refuseFromDeepInside(1);
  co_return;
}

asio::awaitable<void> status(ResponseWriter& w, Request& r) {
  w.WriteHeader(std::stoi(std::string(r.PathValue("code"))));
  w.Write("x");
  co_return;
}

// Answers with the given number of bytes, 'a' to 'z' over and over.
asio::awaitable<void> large(ResponseWriter& w, Request& r) {
  const std::size_t size = std::stoul(std::string(r.PathValue("bytes")));
  std::string body(size, 0);
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  w.Write(body);
  co_return;
}

asio::awaitable<void> number(ResponseWriter& w, Request& r) {
  w.Write(r.PathValue("number"));
  co_return;
}

asio::awaitable<void> sleeper(ResponseWriter& w, Request& r) {
  asio::steady_timer t(co_await asio::this_coro::executor,
                       std::chrono::milliseconds(std::stoi(std::string(r.PathValue("ms")))));
  co_await t.async_wait(asio::use_awaitable);
  w.Write("slept");
}

// A server on a loopback port, run by two threads of one io_context each.
class InProcess : public ::testing::Test {
 protected:
  // Holds its request until the test releases it or the request's context is
  // cancelled; then answers which of the two happened.
  asio::awaitable<void> held(ResponseWriter& w, Request& r) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 60s);
    {
      std::lock_guard lock(mu_);
      heldTimer_ = timer;
    }
    r.Context().OnCancel(
        [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
    entered_.set_value();
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    bool cancelled = r.Context().Cancelled();
    finished_.set_value(cancelled);
    w.Write(cancelled ? "cancelled" : "released");
  }
  // Keeps its thread busy for the given milliseconds without giving it up,
  // then notes in served_ that it ran.
  asio::awaitable<void> spin(ResponseWriter& w, Request& r) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::stoi(std::string(r.PathValue("ms"))));
    while (std::chrono::steady_clock::now() < until) {
    }
    note("spin");
    w.Write("spun");
    co_return;
  }
  // Keeps its thread busy, without giving it up, from telling the test it has
  // started until the test opens the gate; then notes in served_ that it ran.
  asio::awaitable<void> gate(ResponseWriter& w, Request&) {
    gateEntered_.store(true);
    while (!gateOpen_.load()) {
    }
    note("gate");
    w.Write("opened");
    co_return;
  }
  // Notes in served_ that the request for name ran.
  asio::awaitable<void> mark(ResponseWriter& w, Request& r) {
    note(std::string(r.PathValue("name")));
    w.Write("marked");
    co_return;
  }
  void note(std::string what) {
    std::lock_guard lock(mu_);
    servedOrder_.push_back(std::move(what));
  }
  // Lets the held request go on.
  void release() {
    std::lock_guard lock(mu_);
    asio::post(heldTimer_->get_executor(), [t = heldTimer_] { t->cancel(); });
  }

  void SetUp() override {
    router_.Handle("GET", "/held", [this](ResponseWriter& w, Request& r) { return held(w, r); });
    router_.Handle("POST", "/echo", echo);
    router_.Handle("GET", "/throw", thrower);
    router_.Handle("GET", "/status/{code}", status);
    router_.Handle("GET", "/large/{bytes}", large);
    router_.Handle("GET", "/api/orders/{number}", number);
    router_.Handle("GET", "/sleep/{ms}", sleeper);
    router_.Handle("GET", "/spin/{ms}",
                   [this](ResponseWriter& w, Request& r) { return spin(w, r); });
    router_.Handle("GET", "/gate", [this](ResponseWriter& w, Request& r) { return gate(w, r); });
    router_.Handle("GET", "/mark/{name}",
                   [this](ResponseWriter& w, Request& r) { return mark(w, r); });
    server_ = std::make_unique<httpserver::Server>(std::vector<asio::io_context*>{&ioc_, &other_},
                                                   router_.AsHandler());
    asio::ip::tcp::acceptor acceptor(ioc_);
    ASSERT_FALSE(httpserver::Listen(acceptor, "127.0.0.1:0"));
    port_ = acceptor.local_endpoint().port();
    server_->Serve(std::move(acceptor), [this](errs::Error err) {
      std::lock_guard lock(mu_);
      served_ = err;
      servedCv_.notify_all();
    });
    for (asio::io_context* ioc : {&ioc_, &other_})
      threads_.emplace_back([ioc] {
        auto work = asio::make_work_guard(*ioc);
        ioc->run();
      });
  }
  void TearDown() override {
    if (!shutDown_) server_->Shutdown(2s);
    ioc_.stop();
    other_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
  }
  // Holds the thread that serves holder in the gate until the returned guard
  // opens it.
  auto holdThread(e2e::Conn& holder) {
    gateOpen_.store(false);
    gateEntered_.store(false);
    holder.Send(get("/gate"));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!gateEntered_.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    if (!gateEntered_.load()) {
      ADD_FAILURE() << "the gate's request was not served";
      gateOpen_.store(true);
    }
    auto open = [this](void*) { gateOpen_.store(true); };
    return std::unique_ptr<void, decltype(open)>(this, open);
  }

  // Whether the server's open connections come to count within 2 s.
  bool connectionsSettleAt(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (server_->ConnectionCount() != count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Two connections served by one thread: connections alternate between the
  // two threads, and an answered request makes sure each is accepted before
  // the next opens.
  std::pair<std::unique_ptr<e2e::Conn>, std::unique_ptr<e2e::Conn>> sameThreadPair() {
    auto open = [this] {
      auto c = std::make_unique<e2e::Conn>(port_);
      c->Send(get("/status/202"));
      EXPECT_EQ(c->ReadResponse().status, 202);
      return c;
    };
    auto first = open();
    open();  // served by the other thread
    auto second = open();
    return {std::move(first), std::move(second)};
  }

  // Two I/O threads, one io_context each; connections alternate between them.
  asio::io_context ioc_{1};
  asio::io_context other_{1};
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
  // What ended serving, once it ended (empty if it did not within 10 s).
  errs::Error served() {
    std::unique_lock lock(mu_);
    servedCv_.wait_for(lock, 10s, [this] { return bool(served_); });
    return served_;
  }

  std::mutex mu_;
  std::condition_variable servedCv_;
  errs::Error served_;
  std::shared_ptr<asio::steady_timer> heldTimer_;
  std::vector<std::string> servedOrder_;  // what spin, gate and mark noted, in order
  std::atomic<bool> gateEntered_{false};
  std::atomic<bool> gateOpen_{false};

  std::promise<void> entered_;
  std::promise<bool> finished_;  // whether the held request saw its context cancelled
  bool shutDown_ = false;
};

TEST_F(InProcess, NumberKeepsEscapesThatAreNotTheStandardOnes) {
  struct Case {
    std::string target, number;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/orders/18", "18"},
           {"/api/orders/%31%38", "%31%38"},
           {"/api/orders/+18", "+18"},
           {"/api/orders/%2B18", "%2B18"},
           {"/api/orders/%2b18", "%2b18"},
           {"/api/orders/1%202", "1 2"},
           {"/api/orders/a%2Fb", "a%2Fb"},
           {"/api/orders/%C3%A9", "\xC3\xA9"},
           {"/api/orders/18?number=19", "18"},
           {"/api/orders/18#frag", "18#frag"},
       }) {
    SCOPED_TRACE(c.target);
    auto r = e2e::Do(port_, "GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.number);
  }
}

TEST_F(InProcess, ReadBodyTakesLengthAndChunkedBodies) {
  e2e::Conn c(port_);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.ReadResponse().body, "len=5;hello");
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4;x=y\r\ndefg\r\n0\r\nTrailer-Field: 1\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "len=7;abcdefg");
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "len=0;");
  // Two requests in one segment: the first body ends where the second head begins.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nf");
  EXPECT_EQ(c.ReadResponse().body, "len=3;abc");
  EXPECT_EQ(c.ReadResponse().body, "len=2;de");
  EXPECT_EQ(c.ReadResponse().body, "len=1;f");
  // Part of a body with its head, the rest later: what came along is kept
  // and the rest read from the socket.
  for (std::string_view head :
       {"Content-Length: 6\r\n\r\nabc", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}) {
    SCOPED_TRACE(head);
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + std::string(head));
    ASSERT_TRUE(c.WaitUntilPeerRead(2s));
    c.Send(head.starts_with("Content") ? "def" : "3\r\ndef\r\n0\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body, "len=6;abcdef");
  }
}

TEST_F(InProcess, AnswersLargerThanTheSocketTakesAtOnceArriveWhole) {
  // Far more than a loopback socket buffers, so most of it waits for room.
  const std::size_t size = 24u << 20;
  e2e::Conn c(port_);
  c.Send(get("/large/" + std::to_string(size)) + get("/status/202"));
  auto r = c.ReadResponse();
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), size);
  for (std::size_t i = 0; i < size; i += 4093) ASSERT_EQ(r.body[i], 'a' + i % 26) << i;
  EXPECT_EQ(r.body.back(), static_cast<char>('a' + (size - 1) % 26));
  EXPECT_EQ(c.ReadResponse().status, 202);  // the connection goes on after it
}

TEST_F(InProcess, PipelinedRequestsTakeTurnsWithTheThreadsOtherConnections) {
  auto [first, second] = sameThreadPair();
  // While the thread is held, 39 requests in one segment on one connection
  // and then one on the other: that one is served between two of the batch,
  // not after the last.
  std::string batch;
  for (int i = 1; i < 40; ++i) batch += get("/spin/2");
  {
    auto gate = holdThread(*first);
    first->Send(batch);
    second->Send(get("/mark/second"));
  }
  EXPECT_EQ(second->ReadResponse().body, "marked");
  EXPECT_EQ(first->ReadResponse().body, "opened");
  for (int i = 1; i < 40; ++i) ASSERT_EQ(first->ReadResponse().body, "spun") << i;
  std::lock_guard lock(mu_);
  auto at = std::find(servedOrder_.begin(), servedOrder_.end(), "second");
  ASSERT_NE(at, servedOrder_.end());
  EXPECT_LT(at - servedOrder_.begin(), 10) << "served after most of the other connection's batch";
}

// A client's end of stream or reset that is already there when the server
// reads the bytes before it: the connection must end all the same, not wait
// for bytes that will never come. The server's thread is held while they
// arrive, so that they do arrive together.
TEST_F(InProcess, AnEndOrResetThatCameWithTheLastBytesEndsTheConnection) {
  const std::string halfHead = "GET /status/202 HTTP/1.1\r\nHo";
  const std::string halfBody = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc";
  struct Case {
    const char* name;
    std::string sent;
    bool reset;  // else half-closed
    int status;  // the answer a half-closed client reads, or 0 for none
  };
  const Case cases[] = {
      {"a whole request, then its end", get("/status/202"), false, 202},
      {"half a head, then its end", halfHead, false, 0},
      {"half a body, then its end", halfBody, false, 400},
      {"a whole request, then a reset", get("/status/202"), true, 0},
      {"half a head, then a reset", halfHead, true, 0},
      {"half a body, then a reset", halfBody, true, 0},
      // Empty lines before a request are skipped without an answer, and
      // so without a write that would show the reset.
      {"an empty line, then its end", "\r\n", false, 0},
      {"an empty line, then a reset", "\r\n", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [holder, client] = sameThreadPair();
    ASSERT_TRUE(connectionsSettleAt(2));
    {
      auto gate = holdThread(*holder);
      ASSERT_TRUE(client->Send(c.sent));
      if (c.reset) {
        ASSERT_TRUE(client->Reset(2s));
      } else {
        ::shutdown(client->fd(), SHUT_WR);
        ASSERT_TRUE(client->WaitUntilPeerHolds(c.sent.size() + 1, 2s));  // the end counts one
      }
    }
    EXPECT_EQ(holder->ReadResponse().body, "opened");
    if (!c.reset) {
      if (c.status != 0) {
        EXPECT_EQ(client->ReadResponse().status, c.status);
      }
      EXPECT_TRUE(client->ClosedByPeer());
    }
    EXPECT_TRUE(connectionsSettleAt(1)) << "the server kept the client's connection";
  }
}

TEST_F(InProcess, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  e2e::Conn c(port_);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto cont = c.ReadResponse();
  EXPECT_EQ(cont.raw, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  auto r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "len=4;data");
  EXPECT_FALSE(r.HasHeader("Connection"));  // and the connection goes on
  c.Send(get("/status/202"));
  EXPECT_EQ(c.ReadResponse().status, 202);
}

TEST_F(InProcess, BodiesPastTheLimitFailAndEndTheConnection) {
  const std::size_t limit = 8u << 20;
  {  // exactly the limit is fine
    e2e::Conn c(port_);
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit) +
           "\r\n\r\n" + std::string(limit, 'a'));
    EXPECT_EQ(c.ReadResponse().body.substr(0, 13), "len=8388608;a");
  }
  {  // a declared length past it is refused before anything is read or continued
    e2e::Conn c(port_);
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(limit + 1) + "\r\n\r\n");
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "request body too large\n");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {  // chunks adding up past it
    e2e::Conn c(port_);
    std::string chunk = "100000\r\n" + std::string(0x100000, 'b') + "\r\n";
    std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 9; ++i) req += chunk;
    req += "0\r\n\r\n";
    c.Send(req);
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST_F(InProcess, EndlessChunkFramingIsRefusedNotBuffered) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string mib(1 << 20, 'a');
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a chunk extension of 3 MiB", head + "2;" + mib + mib + mib + "\r\n{}\r\n0\r\n\r\n"},
      {"a trailer of 3 MiB", head + "2\r\n{}\r\n0\r\nX-T: " + mib + mib + mib + "\r\n\r\n"},
      {"a chunk-size line that never ends", head + "5;" + mib + mib + mib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Conn conn(port_);
    conn.Send(c.request);  // may fail part-way once the server stops reading
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "request body too large\n");
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  // A small extension and trailer are still fine.
  e2e::Conn conn(port_);
  conn.Send(head + "2;name=value\r\n{}\r\n0\r\nX-T: 1\r\n\r\n");
  EXPECT_EQ(conn.ReadResponse().body, "len=2;{}");
}

TEST_F(InProcess, HandlerFailureIs500WithEmptyBodyAndAReport) {
  // The report goes to standard error: catch it in a file for the test.
  char path[] = "/tmp/httpserver-test-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  e2e::Conn c(port_);
  c.Send(get("/throw"));
  auto r = c.ReadResponse();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string report = ss.str();
  unlink(path);

  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_NE(report.find("boom in handler"), std::string::npos) << report;
  // The stack is the one where the exception was thrown, not where it was caught.
  EXPECT_NE(report.find("refuseFromDeepInside"), std::string::npos) << report;
  c.Send(get("/api/orders/7"));  // the connection and the server go on
  EXPECT_EQ(c.ReadResponse().body, "7");
}

TEST_F(InProcess, ContentLengthFollowsTheStatus) {
  auto r204 = e2e::Do(port_, "GET", "/status/204");
  EXPECT_EQ(r204.status, 204);
  EXPECT_FALSE(r204.HasHeader("Content-Length"));
  EXPECT_TRUE(r204.HasHeader("Date"));
  auto r202 = e2e::Do(port_, "GET", "/status/202");
  EXPECT_EQ(r202.Header("Content-Length"), "1");
  auto r200 = e2e::Do(port_, "GET", "/status/200");
  EXPECT_EQ(r200.Header("Content-Length"), "1");
}

TEST_F(InProcess, ShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
  e2e::Conn idle(port_);
  idle.Send(get("/status/200"));
  EXPECT_EQ(idle.ReadResponse().status, 200);
  e2e::Conn busy(port_);
  busy.Send(get("/held"));
  ASSERT_EQ(entered_.get_future().wait_for(10s), std::future_status::ready);

  auto shutdown = std::async(std::launch::async, [this] { return server_->Shutdown(10s); });
  EXPECT_TRUE(idle.ClosedByPeer(5s));
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);  // the held request runs on
  release();
  EXPECT_FALSE(shutdown.get());
  shutDown_ = true;
  auto r = busy.ReadResponse();
  EXPECT_EQ(r.body, "released");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(busy.ClosedByPeer());
  EXPECT_TRUE(served().Is(httpserver::ErrServerClosed));
}

TEST_F(InProcess, ShutdownGivesUpAtTheDeadline) {
  e2e::Conn busy(port_);
  busy.Send(get("/held"));
  ASSERT_EQ(entered_.get_future().wait_for(10s), std::future_status::ready);
  auto err = server_->Shutdown(200ms);
  shutDown_ = true;
  EXPECT_EQ(err.message(), "context deadline exceeded");
  release();
  EXPECT_EQ(busy.ReadResponse().body, "released");  // left to run on its own
}

// Once Shutdown returns, the owner may stop and destroy the io_contexts in any
// order: the cancelled accept, which holds a socket of the next context, must
// have completed by then. A slow task queued between the listener's close and
// that completion holds it back.
TEST(ServerShutdown, LeavesNothingQueuedThatOutlivesAnotherContext) {
  httpserver::Router router;
  router.Handle("GET", "/status/{code}", status);
  auto acceptingContext = std::make_unique<asio::io_context>(1);
  auto otherContext = std::make_unique<asio::io_context>(1);
  httpserver::Server server({acceptingContext.get(), otherContext.get()}, router.AsHandler());
  asio::ip::tcp::acceptor acceptor(*acceptingContext);
  ASSERT_FALSE(httpserver::Listen(acceptor, "127.0.0.1:0"));
  const uint16_t port = acceptor.local_endpoint().port();
  server.Serve(std::move(acceptor), [](errs::Error) {});
  std::vector<std::thread> threads;
  for (asio::io_context* ioc : {acceptingContext.get(), otherContext.get()})
    threads.emplace_back([ioc] {
      auto work = asio::make_work_guard(*ioc);
      ioc->run();
    });
  // One connection, so that the next accept takes a socket of the other context.
  ASSERT_EQ(e2e::Do(port, "GET", "/status/200").status, 200);
  asio::post(*acceptingContext, [&] {
    std::this_thread::sleep_for(100ms);  // Shutdown queues the close meanwhile
    asio::post(*acceptingContext, [] { std::this_thread::sleep_for(200ms); });
  });
  ASSERT_FALSE(server.Shutdown(2s));
  acceptingContext->stop();
  otherContext->stop();
  for (auto& t : threads) t.join();
  otherContext.reset();  // before the accepting one
  acceptingContext.reset();
}

TEST_F(InProcess, ClientGoingCancelsTheContextWhileTheHandlerRuns) {
  {
    e2e::Conn c(port_);
    c.Send(get("/held"));
    ASSERT_EQ(entered_.get_future().wait_for(10s), std::future_status::ready);
  }  // the client goes without waiting for its answer
  auto finished = finished_.get_future();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(finished.get());
}

// A client that ends its stream while its handler runs is answered, and then
// its connection ends: the server does not wait on it for a request that
// cannot come.
TEST_F(InProcess, AClientThatEndsItsStreamWhileTheHandlerRunsIsAnsweredThenClosed) {
  e2e::Conn c(port_);
  c.Send(get("/held"));
  ASSERT_EQ(entered_.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(100ms);  // the watch waits by now
  ::shutdown(c.fd(), SHUT_WR);
  ASSERT_EQ(finished_.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(c.ReadResponse().status, 200);
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_TRUE(connectionsSettleAt(0)) << "the server kept the client's connection";
}

TEST_F(InProcess, ContextStaysWhileTheClientWaitsWithItsNextRequestSent) {
  e2e::Conn c(port_);
  c.Send(get("/held"));
  ASSERT_EQ(entered_.get_future().wait_for(10s), std::future_status::ready);
  c.Send(get("/status/202"));  // pipelined behind the held one
  release();
  EXPECT_EQ(c.ReadResponse().body, "released");
  EXPECT_EQ(c.ReadResponse().status, 202);
}

}  // namespace
}  // namespace accrual
