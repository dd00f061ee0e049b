/*
 * Defines the error that registries wrap when an order number repeats.
 */
#include "cmd/accrual/app/errors.h"

namespace app {

const errs::Error ErrConflict = errs::Error::New("conflict");

}  // namespace app
