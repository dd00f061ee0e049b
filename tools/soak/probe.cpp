/*
 * Repeats one prebuilt GET and times each round trip, reconnecting when the previous answer or a
 * failure ended the connection. Answers go to the tally, and their times are returned to the
 * caller.
 */
#include "tools/soak/probe.h"

#include <chrono>
#include <thread>

namespace accrual::soak {

Probe::Probe(uint16_t port, std::string number, std::string body)
    : port_(port), request_(BuildRequest("GET", "/api/orders/" + number)), body_(std::move(body)) {}

std::vector<double> Probe::Run(const std::atomic<bool>& stop, std::size_t count, Millis pause) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> micros;
  // Only answered GETs count towards count, so with a dead service the loop runs until stop is
  // set.
  while (!stop.load(std::memory_order_relaxed) && (count == 0 || micros.size() < count)) {
    if (!conn_.connected()) conn_ = Connection::Open(port_);
    Response resp;
    // Started after the connect, so a sample holds the request and answer alone.
    auto start = Clock::now();
    ReadEnd end =
        conn_.Send(request_) ? conn_.Read(resp, Millis(15000), kServiceAnswer) : ReadEnd::kClosed;
    auto took = Clock::now() - start;
    if (end != ReadEnd::kResponse) {
      tally_.Count(Kind::kProbe, kNoAnswer);
      tally_.Fail("latency probe: no answer");
      conn_.Close();
    } else {
      tally_.Count(Kind::kProbe, resp.status);
      // Recorded before the body is compared: a wrong answer fails the check but still gives a
      // sample.
      micros.push_back(std::chrono::duration<double, std::micro>(took).count());
      if (resp.status != 200 || resp.body != body_)
        tally_.Fail("latency probe: got " + std::to_string(resp.status) + " " + resp.body);
      if (resp.Closes()) conn_.Close();
    }
    std::this_thread::sleep_for(pause);
  }
  conn_.Close();
  return micros;
}

}  // namespace accrual::soak
