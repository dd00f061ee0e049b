#pragma once

#include <vector>

#include "internal/admin/metrics.h"
#include "internal/admin/request_metrics.h"
#include "internal/httpserver/server.h"

namespace accrual {

// The service's own figures for the admin listener's scrape: its requests,
// open connections, the orders and rules it accepted (read off its answers),
// and its build. requests and server must outlive the scrapes.
std::vector<admin::Collector> ServiceCollectors(const admin::RequestMetrics& requests,
                                                const httpserver::Server& server);

}  // namespace accrual
