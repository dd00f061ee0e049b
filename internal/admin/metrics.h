#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "internal/admin/exposition.h"
#include "internal/httpserver/handler.h"

namespace accrual::admin {

// Collector appends metric families to a scrape. Collectors run on the admin
// listener's thread, one scrape at a time, never on the request path.
using Collector = std::function<void(Exposition&)>;

// GET /metrics: every collector's families, in order, in the text format.
boost::asio::awaitable<void> ServeMetrics(const std::vector<Collector>& collectors,
                                          httpserver::ResponseWriter& w);

// A collector of the gauge accrual_build_info, 1 with the version as label.
Collector BuildInfo(std::string version);

}  // namespace accrual::admin
