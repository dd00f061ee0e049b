/*
 * Holds the single ErrConflict value that the header declares extern.
 */
#include "internal/store/orders/errors.h"

namespace accrual::orders {

const errs::Error ErrConflict = errs::Error::New("conflict");

}  // namespace accrual::orders
