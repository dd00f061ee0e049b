#include "internal/store/orders/postgres/work_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace accrual::orders::postgres {

WorkSignal::State::State() : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WorkSignal::State::~State() {
  if (wakeFd >= 0) close(wakeFd);
}

void WorkSignal::State::Wake() {
  std::uint64_t one = 1;
  (void)!write(wakeFd, &one, sizeof one);
}

WorkSignal::WorkSignal(pg::Loop& loop) {
  // Told of every notification, and of every connection made anew, since
  // notifications may have gone by while there was none.
  loop.Listen(kChannel, [state = state_] { state->Want(); });
}

void WorkSignal::Wait(const context::Context& ctx) {
  if (ctx.Cancelled()) return;
  pollfd fd{state_->wakeFd, POLLIN, 0};
  const int ready = poll(&fd, 1, static_cast<int>(kPoll.count()));
  if (ready == 0) state_->wanted.store(true, std::memory_order_relaxed);  // the slow poll
  if (ready <= 0) return;
  std::uint64_t count;
  (void)!read(state_->wakeFd, &count, sizeof count);
}

}  // namespace accrual::orders::postgres
