#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "internal/pkg/context/context.h"
#include "internal/pkg/pg/loop.h"

namespace accrual::orders::postgres {

// WorkSignal tells the calculator when to look for orders in the table: on
// word from this process (Want), on a notification from any instance's
// commit (the database's own thread listens, across lost connections), and
// at a slow poll should a notification be missed. Wake and Want are safe
// from any thread; the rest belongs to the calculator's thread.
class WorkSignal {
 public:
  // Listens for notifications on loop from now on.
  explicit WorkSignal(pg::Loop& loop);
  WorkSignal(const WorkSignal&) = delete;
  WorkSignal& operator=(const WorkSignal&) = delete;

  // Ends a Wait at once.
  void Wake() { state_->Wake(); }
  // Orders wait in the table: the next claim should come now, not at the
  // next poll.
  void Want() { state_->Want(); }
  // True once after Want, a notification or a poll that ran out.
  bool Wanted() { return state_->wanted.exchange(false, std::memory_order_relaxed); }

  // Waits for a Wake, a notification, or a poll's time, unless ctx is
  // cancelled.
  void Wait(const context::Context& ctx);

  // Without a notification, orders are looked for this often.
  static constexpr std::chrono::milliseconds kPoll{1000};

  // The channel every instance's commits notify.
  static constexpr const char* kChannel = "accrual_orders";

 private:
  // Shared with the loop's listener, which may outlive the signal.
  struct State {
    State();
    ~State();
    void Wake();
    void Want() {
      wanted.store(true, std::memory_order_relaxed);
      Wake();
    }
    int wakeFd = -1;  // an eventfd
    std::atomic<bool> wanted{true};
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace accrual::orders::postgres
