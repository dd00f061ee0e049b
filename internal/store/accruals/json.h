#pragma once

#include <string_view>

#include "internal/pkg/errs/errs.h"
#include "internal/store/accruals/models.h"

namespace accrual::accruals {

// Decodes a request body holding one rule into out (fields absent from the
// body keep their values); out is changed only on success. The error's
// message is the decoder's reason.
errs::Error DecodeMechanic(std::string_view body, Mechanic& out);

}  // namespace accrual::accruals
