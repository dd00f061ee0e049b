/*
 * Opens connections that stay silent and counts, with one poll over all of them, those the server
 * has ended.
 */
#include "tools/soak/idle_pool.h"

#include <poll.h>

namespace accrual::soak {

void IdlePool::Open(uint16_t port, std::size_t count) {
  conns_.reserve(conns_.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    Connection c = Connection::Open(port);
    if (!c.connected()) return;
    conns_.push_back(std::move(c));
  }
}

std::size_t IdlePool::ClosedByPeer() const {
  std::vector<pollfd> fds;
  fds.reserve(conns_.size());
  // No request was ever sent, so no answer is due and readable input is taken as the end of the
  // stream.
  for (const auto& c : conns_) fds.push_back({c.fd(), POLLIN | POLLRDHUP, 0});
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return 0;
  std::size_t closed = 0;
  for (const auto& p : fds)
    if (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) ++closed;
  return closed;
}

}  // namespace accrual::soak
