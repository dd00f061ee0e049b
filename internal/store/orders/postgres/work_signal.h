#pragma once

#include <atomic>
#include <chrono>

#include "internal/pkg/context/context.h"
#include "internal/pkg/pg/conn.h"

namespace accrual::orders::postgres {

// WorkSignal tells the calculator when to look for orders in the table: on
// word from this process (Want), on a notification from any instance's
// commit (LISTEN on a connection of its own, reopened when lost), and at a
// slow poll should a notification be missed. Wake and Want are safe from any
// thread; the rest belongs to the calculator's thread.
class WorkSignal {
 public:
  // listen says where the connection for notifications goes.
  explicit WorkSignal(pg::Config listen);
  ~WorkSignal();
  WorkSignal(const WorkSignal&) = delete;
  WorkSignal& operator=(const WorkSignal&) = delete;

  // Ends a Wait at once.
  void Wake();
  // Orders wait in the table: the next claim should come now, not at the
  // next poll.
  void Want() {
    wanted_.store(true, std::memory_order_relaxed);
    Wake();
  }
  // True once after Want, a notification or a poll that ran out.
  bool Wanted() { return wanted_.exchange(false, std::memory_order_relaxed); }

  // Waits for a Wake, a notification, or a poll's time, unless ctx is
  // cancelled.
  void Wait(const context::Context& ctx);

  // Without a notification, orders are looked for this often.
  static constexpr std::chrono::milliseconds kPoll{1000};

 private:
  const pg::Config listenConfig_;
  int wakeFd_ = -1;  // an eventfd
  std::atomic<bool> wanted_{true};
  pg::Conn listen_;
  std::chrono::steady_clock::time_point nextListenAttempt_{};
};

}  // namespace accrual::orders::postgres
