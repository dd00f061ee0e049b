#include <string>

#include "cmd/accrual/app/app.h"
#include "cmd/accrual/app/intake.h"
#include "cmd/accrual/models/json.h"
#include "internal/pkg/luhn/luhn.h"
#include "internal/store/orders/errors.h"

namespace accrual::app {

boost::asio::awaitable<void> Instance::ControllerReceiveOrder(httpserver::ResponseWriter& w,
                                                              httpserver::Request& r) {
  models::Order o;
  auto decode = [&o](std::string_view body) {
    return models::DecodeOrder(body, o, models::GoodsKept::Matchable);
  };
  if (!co_await readJSONBody(w, r, decode)) co_return;

  if (!luhn::Valid(o.Order)) {
    httpserver::Error(w, "invalid order number", 400);
    co_return;
  }

  // The wait for the registry ends when the client goes away.
  if (errs::Error err = co_await newAccrual(r.Context(), std::move(o))) {
    if (err.Is(orders::ErrConflict)) {
      httpserver::Error(w, "order already registered", 409);
    } else {
      httpserver::Error(w, "cannot create new accrual: " + err.message(), 500);
    }
    co_return;
  }
  w.WriteHeader(202);
}

boost::asio::awaitable<void> Instance::ControllerOrderInfo(httpserver::ResponseWriter& w,
                                                           httpserver::Request& r) {
  // The number is looked up exactly as routed: no check, no normalising.
  errs::Result<std::optional<models::Accrual>> found =
      co_await registry_->LookupFor(r.Context(), r.PathValue("number"));
  if (found.err) {
    httpserver::Error(w, "cannot read accrual: " + found.err.message(), 500);
    co_return;
  }
  const std::optional<models::Accrual>& acc = found.value;
  if (!acc) {
    httpserver::Error(w, "no info for order", 204);
    co_return;
  }

  // An accrual that overflowed has no JSON form; saying so beats an empty 200.
  std::optional<std::string> body = models::EncodeAccrual(*acc);
  if (!body) {
    httpserver::Error(w, "cannot encode accrual", 500);
    co_return;
  }
  w.SetHeader("Content-Type", "application/json");
  w.Write(*body);
}

}  // namespace accrual::app
