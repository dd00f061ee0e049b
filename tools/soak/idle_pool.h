#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/soak/connection.h"

namespace accrual::soak {

// IdlePool holds connections that never send a byte: a server must keep them
// without slowing anyone else, and close them when it shuts down.
class IdlePool {
 public:
  // Opens up to count more connections; stops at the first that fails.
  void Open(uint16_t port, std::size_t count);
  std::size_t size() const { return conns_.size(); }
  // How many the server has closed or reset so far.
  std::size_t ClosedByPeer() const;
  void CloseAll() { conns_.clear(); }

 private:
  std::vector<Connection> conns_;
};

}  // namespace accrual::soak
