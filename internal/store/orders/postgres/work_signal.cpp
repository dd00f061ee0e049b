#include "internal/store/orders/postgres/work_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace accrual::orders::postgres {

WorkSignal::WorkSignal(pg::Config listen)
    : listenConfig_(std::move(listen)), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WorkSignal::~WorkSignal() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void WorkSignal::Wake() {
  std::uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void WorkSignal::Wait(const context::Context& ctx) {
  if (!listen_.Healthy() && std::chrono::steady_clock::now() >= nextListenAttempt_) {
    if (listen_.Open(listenConfig_) || !listen_.Exec("LISTEN accrual_orders").ok()) {
      listen_ = pg::Conn();
      nextListenAttempt_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
  }
  if (ctx.Cancelled()) return;
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}};
  if (listen_.Healthy()) fds[1].fd = PQsocket(listen_.native());
  const int ready = poll(fds, 2, static_cast<int>(kPoll.count()));
  if (ready == 0) wanted_.store(true, std::memory_order_relaxed);  // the slow poll
  if (ready <= 0) return;
  if (fds[0].revents) {
    std::uint64_t count;
    (void)!read(wakeFd_, &count, sizeof count);
  }
  if (fds[1].revents) {
    wanted_.store(true, std::memory_order_relaxed);
    if (!PQconsumeInput(listen_.native())) {
      listen_ = pg::Conn();  // reopened before the next wait
      return;
    }
    while (PGnotify* n = PQnotifies(listen_.native())) PQfreemem(n);
  }
}

}  // namespace accrual::orders::postgres
