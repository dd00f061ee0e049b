/*
 * Defines the one error value that refused duplicate orders wrap.
 */
#include "internal/store/orders/errors.h"

namespace orders {

const errs::Error ErrConflict = errs::Error::New("conflict");

}  // namespace orders
