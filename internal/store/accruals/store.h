#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "internal/pkg/context/context.h"
#include "internal/pkg/errs/errs.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/store/accruals/models.h"

namespace accrual::accruals {

// Store is where reward rules are registered and found. Implementations are
// safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;

  // A rule whose Match occurs in description, or null when none does (not an
  // error). An error means the store could not answer. The rule is shared with
  // the store and must only be read.
  virtual errs::Result<std::shared_ptr<const Mechanic>> MatchMechanic(
      const context::Context& ctx, std::string_view description) = 0;

  // Adds m. Refuses a null or invalid rule, and a rule whose Match is already
  // registered with an error wrapping ErrDuplicate.
  virtual errs::Error RegisterMechanic(const context::Context& ctx,
                                       std::shared_ptr<const Mechanic> m) = 0;

  // RegisterMechanic for a coroutine on an I/O thread, which must never
  // block: a store that waits for more than memory does its work elsewhere
  // and resumes the coroutine when done. By default it registers in place.
  virtual boost::asio::awaitable<errs::Error> RegisterMechanicAsync(
      const context::Context& ctx, std::shared_ptr<const Mechanic> m);

  // The durations of the merges that rebuilt the store's index, in seconds,
  // for a store that builds one in the background; null for the others.
  virtual const metrics::Histogram* IndexMerges() const { return nullptr; }
};

}  // namespace accrual::accruals
