/*
 * Binds three method and path pairs to handlers of one app instance. The lambdas capture it by
 * reference, so the router, though returned by value, still calls that same instance.
 */
#include "cmd/accrual/router.h"

namespace accrual {

httpserver::Router newRouter(app::Instance& a) {
  httpserver::Router r;
  r.Handle("POST", "/api/goods", [&a](httpserver::ResponseWriter& w, httpserver::Request& req) {
    return a.ControllerCreateGoods(w, req);
  });
  r.Handle("POST", "/api/orders", [&a](httpserver::ResponseWriter& w, httpserver::Request& req) {
    return a.ControllerReceiveOrder(w, req);
  });
  r.Handle("GET", "/api/orders/{number}",
           [&a](httpserver::ResponseWriter& w, httpserver::Request& req) {
             return a.ControllerOrderInfo(w, req);
           });
  return r;
}

}  // namespace accrual
