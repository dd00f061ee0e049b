#include "cmd/accrual/service_metrics.h"

#include <cstdint>

namespace accrual {

std::vector<admin::Collector> ServiceCollectors(const admin::RequestMetrics& requests,
                                                const httpserver::Server& server) {
  std::vector<admin::Collector> out;
  out.push_back([&requests](admin::Exposition& e) { requests.Expose(e); });
  out.push_back([&server](admin::Exposition& e) {
    e.Family("accrual_http_open_connections", "gauge", "Connections open on the main listener.");
    e.Sample("accrual_http_open_connections", {},
             static_cast<std::uint64_t>(server.ConnectionCount()));
  });
  // An order is accepted when its registration is answered 202, a rule when
  // it is answered 200: counting the answers costs the handlers nothing.
  out.push_back([&requests](admin::Exposition& e) {
    e.Family("accrual_orders_accepted_total", "counter",
             "Orders this instance accepted for calculation (answered 202).");
    e.Sample("accrual_orders_accepted_total", {}, requests.Answered("POST", "/api/orders", 202));
    e.Family("accrual_rules_registered_total", "counter",
             "Reward rules this instance registered (answered 200).");
    e.Sample("accrual_rules_registered_total", {}, requests.Answered("POST", "/api/goods", 200));
  });
  out.push_back(admin::BuildInfo(ACCRUAL_VERSION));
  return out;
}

}  // namespace accrual
