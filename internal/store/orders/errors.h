#pragma once

#include "internal/pkg/errs/errs.h"

namespace accrual::orders {

// ErrConflict is wrapped by a registration refused because the order number is
// already known.
extern const errs::Error ErrConflict;

}  // namespace accrual::orders
