#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "internal/pkg/locks/mutex.h"
#include "internal/store/orders/registry.h"

namespace accrual::orders::postgres {

// Hand holds the orders inserted leased to this instance, from their commit
// until its calculator takes them, so that they need no claim. It is open
// while the calculator runs; a commit keeps room in it before the insert,
// so that an order is inserted leased only when the calculator will take it
// from here. Bounded: a full hand, or a closed one, leaves orders to be
// claimed from the table. Safe for use from any thread.
class Hand {
 public:
  explicit Hand(std::size_t most) : most_(most) {}

  // Room for count more orders, kept for them until Deliver; false while the
  // hand is closed or would be too full.
  bool Reserve(std::size_t count) EXCLUDES(mu_);
  // Gives back the room reserved and puts inserted in the hand; those that
  // found it closed meanwhile come back.
  std::vector<Claim> Deliver(std::vector<Claim> inserted, std::size_t reserved) EXCLUDES(mu_);

  // Opens the hand while the calculator runs.
  void Open() EXCLUDES(mu_);
  // Closes it; the orders it held come back, to be let go.
  std::vector<std::int64_t> Close() EXCLUDES(mu_);

  // Moves the oldest orders into batch until it holds most.
  void Take(std::vector<Claim>& batch, std::size_t most) EXCLUDES(mu_);
  // The keys of the orders in hand.
  std::vector<std::int64_t> Ids() EXCLUDES(mu_);
  std::size_t Size() EXCLUDES(mu_);

 private:
  const std::size_t most_;
  locks::Mutex mu_;
  std::deque<Claim> orders_ GUARDED_BY(mu_);
  std::size_t reserved_ GUARDED_BY(mu_) = 0;  // inserts in flight that will join orders_
  bool open_ GUARDED_BY(mu_) = false;
};

}  // namespace accrual::orders::postgres
