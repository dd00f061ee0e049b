/*
 * Turns what the heartbeat and the readiness check report into plain-text probe answers: an empty
 * result gives 200, anything else 503 with the text as body. Neither handler suspends, and both
 * answer through one helper that sets the headers before it fixes the status.
 */
#include "internal/admin/probes.h"

namespace accrual::admin {

namespace {

constexpr auto kHeartbeatLimit = std::chrono::seconds(1);

void answer(httpserver::ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Probes are asked every few seconds: a cached answer would hide a change.
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

}  // namespace

boost::asio::awaitable<void> ServeHealth(const Heartbeat& heartbeat,
                                         httpserver::ResponseWriter& w) {
  std::vector<std::string> stuck = heartbeat.Stuck(kHeartbeatLimit);
  if (stuck.empty()) {
    answer(w, 200, "ok");
    co_return;
  }
  // Stuck loops a and b give the body "stuck: a b" and a newline.
  std::string text = "stuck:";
  for (const std::string& name : stuck) text += " " + name;
  answer(w, 503, text);
}

boost::asio::awaitable<void> ServeReady(const Readiness& readiness, httpserver::ResponseWriter& w) {
  std::string why = readiness.NotReady();
  if (why.empty()) {
    answer(w, 200, "ready");
  } else {
    answer(w, 503, why);
  }
  co_return;
}

}  // namespace accrual::admin
