#pragma once

#include "cmd/accrual/app/app.h"
#include "internal/httpserver/router.h"

namespace accrual {

// The service's route table, bound to the handlers of a, which must outlive it.
httpserver::Router newRouter(app::Instance& a);

}  // namespace accrual
