#pragma once

#include <memory>
#include <vector>

#include "internal/admin/metrics.h"
#include "internal/admin/request_metrics.h"
#include "internal/httpserver/server.h"
#include "internal/pkg/pg/monitor.h"
#include "internal/store/accruals/store.h"
#include "internal/store/orders/postgres/registry.h"
#include "internal/store/orders/registry.h"

namespace accrual {

// The service's own figures for the admin listener's scrape: its requests,
// open connections, the orders and rules it accepted (read off its answers),
// the orders that reached their final record and those waiting, the rule
// index's merges, and its build. Everything given must outlive the scrapes.
std::vector<admin::Collector> ServiceCollectors(const admin::RequestMetrics& requests,
                                                const httpserver::Server& server,
                                                orders::Registry& registry,
                                                const accruals::Store& rules);

// The database's figures: connections, waits and round trips of the pool,
// failures by kind, the sizes of the groups of orders committed together and
// the leases taken over from other instances.
std::vector<admin::Collector> DatabaseCollectors(std::shared_ptr<const pg::Monitor> monitor,
                                                 const orders::postgres::Registry& registry);

}  // namespace accrual
