#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/accrual/models/models.h"
#include "internal/pkg/context/context.h"
#include "internal/pkg/errs/errs.h"
#include "internal/pkg/metrics/metrics.h"

namespace accrual::orders {

// Most orders the calculator takes at once.
inline constexpr std::size_t kBatchSize = 256;

// Claim is an order the calculator has taken from the registry, with the
// number of times its calculation has failed so far.
struct Claim {
  models::Order order;
  unsigned failures = 0;
  std::int64_t id = 0;  // the registry's own key of the record, where it has one
  // When its registration was answered, as near as the registry knows;
  // unset when it does not.
  std::chrono::steady_clock::time_point accepted{};
};

// OrderFigures counts the orders that reached their final record, for the
// admin listener. Safe for use from any thread.
struct OrderFigures {
  metrics::Counter processed;
  metrics::Counter invalid;
  // Seconds from the answer to an order's registration to its final record,
  // for the orders whose registration time is known.
  metrics::Histogram toFinal{metrics::kSecondsBuckets};

  // Counts an order that reached status, registered at accepted (unset: not
  // known).
  void Final(std::string_view status, std::chrono::steady_clock::time_point accepted) {
    (status == models::kStatusInvalid ? invalid : processed).Add();
    if (accepted == std::chrono::steady_clock::time_point{}) return;
    toFinal.Observe(std::max(
        0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - accepted).count()));
  }
};

// Registry is where orders are recorded and where the calculator finds the
// ones waiting for it. Request handlers register and look up; the one
// calculator takes batches, marks, finishes and hands back. A record's status
// only moves forward: REGISTERED, PROCESSING, then INVALID or PROCESSED.
// Implementations are safe for concurrent use by any number of handlers and
// one calculator.
class Registry {
 public:
  virtual ~Registry() = default;

  // Records o as REGISTERED and makes it waiting for the calculator, waiting
  // for room while too many orders are waiting. Completes once the order is
  // kept; fails with an error wrapping ErrConflict when the number is already
  // known, or with the registry's own failure.
  virtual boost::asio::awaitable<errs::Error> Register(models::Order o) = 0;

  // A copy of the record kept under number, exactly as received, or none.
  virtual boost::asio::awaitable<errs::Result<std::optional<models::Accrual>>> Lookup(
      std::string_view number) = 0;

  // Register and Lookup for a request whose client may go away: a registry
  // that waits for something outside the process stops waiting once ctx is
  // cancelled, so that the request ends at once. The others need no context.
  virtual boost::asio::awaitable<errs::Error> RegisterFor(const context::Context& /*ctx*/,
                                                          models::Order o) {
    return Register(std::move(o));
  }
  virtual boost::asio::awaitable<errs::Result<std::optional<models::Accrual>>> LookupFor(
      const context::Context& /*ctx*/, std::string_view number) {
    return Lookup(number);
  }

  // Calculator side. These run on the calculator's own thread and may block it.

  // Replaces batch with the oldest waiting orders, at least one, waiting while
  // there is none. False, with batch empty, once ctx is cancelled.
  virtual bool TakeBatch(const context::Context& ctx, std::vector<Claim>& batch) = 0;

  // The calculator starts on c: its record becomes PROCESSING, unless the
  // registry writes the start and the result as one (the database registry
  // does for the orders it hands its calculator from memory: they go from
  // REGISTERED straight to their final status).
  virtual void Begin(const Claim& c) = 0;

  // Stores the final record acc (INVALID or PROCESSED) of c. A registry may
  // write results together, sending them by the next TakeBatch at the
  // latest; once Release returns, every result has been written.
  virtual errs::Error Finish(const Claim& c, const models::Accrual& acc) = 0;

  // c could not be calculated: it stays PROCESSING and is taken again, no
  // sooner than after the given delay, while other orders go on.
  virtual void HandBack(Claim c, std::chrono::steady_clock::duration after) = 0;

  // Claims taken but never begun go back, in their order, ahead of everything
  // still waiting, as if they had not been taken.
  virtual void Release(std::vector<Claim> untouched) = 0;

  // Wakes a TakeBatch so that it sees its context's cancellation.
  virtual void Wake() = 0;

  // Orders this process holds waiting for its calculator, not counting
  // those it has taken; for the admin listener.
  virtual std::size_t Waiting() = 0;

  // The orders that reached their final record here: the calculator counts
  // those it finished, and a registry the ones it stored final itself.
  OrderFigures& Figures() { return figures_; }

 private:
  OrderFigures figures_;
};

}  // namespace accrual::orders
