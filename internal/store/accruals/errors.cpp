/*
 * Defines the single shared error object that the header declares extern.
 */
#include "internal/store/accruals/errors.h"

namespace accruals {

const errs::Error ErrDuplicate = errs::Error::New("duplicate");

}  // namespace accruals
