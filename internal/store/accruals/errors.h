#pragma once

#include "internal/pkg/errs/errs.h"

namespace accrual::accruals {

// ErrDuplicate is wrapped by a registration refused because its match text is
// already registered.
extern const errs::Error ErrDuplicate;

}  // namespace accrual::accruals
