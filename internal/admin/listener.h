#pragma once

#include <boost/asio/io_context.hpp>
#include <string_view>
#include <vector>

#include "internal/admin/heartbeat.h"
#include "internal/admin/metrics.h"
#include "internal/admin/readiness.h"
#include "internal/pkg/errs/errs.h"

namespace admin {

// Opens the admin listener on address ("host:port") and serves it on a thread
// and event loop of its own, so that it answers even when the service's loops
// are busy or stuck; those loops are watched by a heartbeat, and a scrape
// runs collectors in order, then the process's own figures. readiness must
// outlive the process's serving, as everything here does: nothing opened is
// ever closed, since the listener serves until the process ends. Fails as
// httpserver::Listen does.
errs::Error Open(std::string_view address, std::vector<boost::asio::io_context*> loops,
                 std::vector<Heartbeat::Worker> workers, const Readiness& readiness,
                 std::vector<Collector> collectors);

}  // namespace admin
