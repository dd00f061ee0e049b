/*
 * Registers a mechanic sent as JSON: the shared body intake decodes it, its own validity check
 * runs, and then the store takes it. The first step that fails answers the request and ends the
 * handler.
 */
#include <memory>

#include "cmd/accrual/app/app.h"
#include "cmd/accrual/app/intake.h"
#include "internal/store/accruals/errors.h"
#include "internal/store/accruals/json.h"

namespace accrual::app {

boost::asio::awaitable<void> Instance::ControllerCreateGoods(httpserver::ResponseWriter& w,
                                                             httpserver::Request& r) {
  const context::Context& ctx = r.Context();

  auto m = std::make_shared<accruals::Mechanic>();
  auto decode = [&m](std::string_view body) { return accruals::DecodeMechanic(body, *m); };
  // On false the error response is already written, so nothing more may be sent.
  if (!co_await readJSONBody(w, r, decode)) co_return;

  if (errs::Error err = m->Valid()) {
    httpserver::Error(w, "invalid mechanic given: " + err.message(), 400);
    co_return;
  }

  if (errs::Error err = co_await store_->RegisterMechanicAsync(ctx, std::move(m))) {
    // A duplicate is the client's conflict; other store errors count as server failures.
    if (err.Is(accruals::ErrDuplicate)) {
      httpserver::Error(w, "mechanic already registered", 409);
    } else {
      httpserver::Error(w, "cannot register new mechanic: " + err.message(), 500);
    }
  }
  // Success writes nothing: the client gets an empty 200.
}

}  // namespace accrual::app
