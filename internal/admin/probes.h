#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/admin/heartbeat.h"
#include "internal/admin/readiness.h"
#include "internal/httpserver/handler.h"

namespace accrual::admin {

// GET /healthz: 200 "ok" while every watched loop answers its heartbeat
// within a second, else 503 naming the loops that do not.
boost::asio::awaitable<void> ServeHealth(const Heartbeat& heartbeat, httpserver::ResponseWriter& w);

// GET /readyz: 200 "ready", else 503 with the reason.
boost::asio::awaitable<void> ServeReady(const Readiness& readiness, httpserver::ResponseWriter& w);

}  // namespace accrual::admin
