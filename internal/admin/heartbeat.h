#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/metrics/metrics.h"

namespace accrual::admin {

// Heartbeat tells whether event loops still turn: it posts each loop a beat
// every interval, from a loop of its own, and a loop that leaves its beat
// unanswered for longer than a limit counts as stuck (a handler blocking its
// thread, say). A loop has at most one beat in flight, so a stuck one piles
// nothing up. The watched loops must outlive the Heartbeat's beats, as the
// process's do.
class Heartbeat {
 public:
  static constexpr auto kInterval = std::chrono::milliseconds(200);

  // A worker thread that is not an event loop, watched by its Pulse.
  struct Worker {
    std::string name;
    const metrics::Pulse* pulse;  // must outlive the Heartbeat
  };

  // Watches each of loops, named in reports by its place ("io thread 0"),
  // and each of workers. Beats start once home runs; home must outlive the
  // Heartbeat.
  Heartbeat(boost::asio::io_context& home, std::vector<boost::asio::io_context*> loops,
            std::vector<Worker> workers = {});

  // Starts beating; call once.
  void Start();

  // The names of the loops holding a beat for longer than limit, in order;
  // empty while every loop turns.
  std::vector<std::string> Stuck(std::chrono::milliseconds limit) const;

 private:
  struct Beat {
    std::atomic<bool> pending{false};
    std::atomic<std::int64_t> sentAt{0};  // steady clock, nanoseconds
  };
  void beat();

  boost::asio::steady_timer timer_;
  std::vector<boost::asio::io_context*> loops_;
  std::vector<std::shared_ptr<Beat>> beats_;
  std::vector<Worker> workers_;
};

}  // namespace accrual::admin
