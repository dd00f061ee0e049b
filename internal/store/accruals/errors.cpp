/*
 * Holds the single definition behind the header's extern, so all includers share one object.
 */
#include "internal/store/accruals/errors.h"

namespace accrual::accruals {

const errs::Error ErrDuplicate = errs::Error::New("duplicate");

}  // namespace accrual::accruals
