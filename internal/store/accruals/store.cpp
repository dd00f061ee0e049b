/*
 * Supplies the default coroutine registration, which calls the virtual RegisterMechanic inline
 * when awaited.
 */
#include "internal/store/accruals/store.h"

namespace accrual::accruals {

boost::asio::awaitable<errs::Error> Store::RegisterMechanicAsync(
    const context::Context& ctx, std::shared_ptr<const Mechanic> m) {
  co_return RegisterMechanic(ctx, std::move(m));
}

}  // namespace accrual::accruals
