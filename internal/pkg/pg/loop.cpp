#include "internal/pkg/pg/loop.h"

#include <boost/asio/post.hpp>
#include <future>
#include <string>
#include <utility>

#include "internal/pkg/pg/refusal.h"

namespace accrual::pg {

namespace asio = boost::asio;

Loop::Loop(Config config, std::shared_ptr<Monitor> monitor)
    : session_(io_, std::move(config), std::move(monitor)),
      busy_(asio::make_work_guard(io_)),
      thread_([this] { io_.run(); }) {}

Loop::~Loop() { Stop(); }

bool Loop::post(std::function<void()> fn) {
  locks::MutexLock lock(&mu_);
  if (stopped_) return false;
  // Posted under the lock: Stop's own post comes after every one before it.
  asio::post(io_, std::move(fn));
  return true;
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
  {
    locks::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Statements given before are answered first, failing if still waiting.
  session_.Stop();
  busy_.reset();
  thread_.join();
}

}  // namespace accrual::pg
