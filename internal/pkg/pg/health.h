#pragma once

#include <atomic>
#include <cstdint>

#include "internal/pkg/errs/errs.h"
#include "internal/pkg/locks/mutex.h"

namespace accrual::pg {

// Health turns the failures of many connections into episodes of database
// trouble, so that an outage is logged once when it starts and once when it
// ends, not once per connection or per request. An episode starts with the
// first failure while none is open; it ends when a connection is opened again
// or a statement is answered.
// A connection opened before an episode that fails after it ended (a pooled
// connection idle through a server restart, say) belongs to that past episode
// and starts no new one. Safe for concurrent use.
class Health {
 public:
  // The mark to keep with a connection opened now.
  std::uint64_t Mark() const;

  // A connection opened at mark, or an attempt to open one started at mark,
  // failed with err. Logs a warning when this starts an episode.
  void Failed(std::uint64_t mark, const errs::Error& err);

  // A connection has just been opened, or the database has just answered.
  // Logs the end of an open episode. Cheap while none is open.
  void Connected();

  // True while an episode is open.
  bool Troubled() const;

 private:
  mutable locks::Mutex mu_;
  std::atomic<bool> troubled_{false};       // changed under mu_, read without it
  std::atomic<std::uint64_t> episodes_{0};  // episodes started so far; changed under mu_
};

}  // namespace accrual::pg
