#include "internal/pkg/pg/loop.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <string>
#include <utility>

#include "internal/pkg/pg/refusal.h"

namespace accrual::pg {

namespace asio = boost::asio;

Loop::Loop(Config config, std::shared_ptr<Monitor> monitor)
    : monitor_(std::move(monitor)),
      session_(io_, std::move(config), monitor_),
      busy_(asio::make_work_guard(io_)),
      thread_([this] { io_.run(); }) {
  // The context's reactor (its descriptors) is made now, by the first timer:
  // made on first use instead, when the process may have run out of
  // descriptors, it would throw on the loop's thread.
  asio::steady_timer warm(io_);
}

Loop::~Loop() { Stop(); }

Session* Loop::SessionHere(const Sessions* sessions, const asio::any_io_executor& ex) {
  if (Session* own = sessions ? sessions->Find(ex) : nullptr) return own->Here(ex) ? own : nullptr;
  if (&asio::query(ex, asio::execution::context) == &io_) return &session_;
  return nullptr;
}

Reply Loop::Exec(const char* sql, Params params) {
  std::promise<Reply> answered;
  std::future<Reply> reply = answered.get_future();
  const bool given = post([this, sql, &params, &answered] {
    session_.AsyncExec(sql, params, Session::Clock::time_point::max(),
                       [&answered](Reply r) { answered.set_value(std::move(r)); });
  });
  if (!given) return Reply{{}, Unavailable("", "the service is stopping"), {}};
  return reply.get();
}

void Loop::Send(const char* sql, Params params, const char* what) {
  // The parameters go with the statement: the caller does not wait for it.
  auto kept = std::make_shared<Params>(params.Owned());
  (void)post([this, sql, kept, what] {
    session_.AsyncExec(sql, *kept, Session::Clock::time_point::max(), [kept, what](Reply r) {
      if (!r.ok()) Note(what, r);
    });
  });
}

void Loop::Listen(std::string_view channel, std::function<void()> told) {
  (void)post([this, channel = std::string(channel), told = std::move(told)]() mutable {
    session_.Listen(channel, std::move(told));
  });
}

void Loop::Stop() {
  std::call_once(stopOnce_, [this] {
    // Answers come in the order the statements went: once this one's is in,
    // everything sent before it (results, releases) has been answered too,
    // rather than cut off with the connection. A session that never
    // connected has nothing in flight, and is not made to connect now.
    std::promise<void> answered;
    std::future<void> barrier = answered.get_future();
    const bool given = post([this, &answered] {
      if (!session_.Connected()) return answered.set_value();
      session_.AsyncExec("SELECT 1", Params(), Session::Clock::time_point::max(),
                         [&answered](Reply) { answered.set_value(); });
    });
    if (given) barrier.wait();
    {
      locks::MutexLock lock(&mu_);
      stopped_ = true;
    }
    session_.Stop();
    busy_.reset();
    thread_.join();
  });
}

}  // namespace accrual::pg
