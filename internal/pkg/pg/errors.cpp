/*
 * Defines the shared database-trouble errors and strips their detail for clients.
 */
#include "internal/pkg/pg/errors.h"

namespace accrual::pg {

const errs::Error ErrConnection = errs::Error::New("database unavailable");
// Must stay below ErrConnection, which its initializer reads.
const errs::Error ErrStoppedWaiting = errs::Error::Wrap("stopped waiting: ", ErrConnection);

errs::Error ForClient(const errs::Error& err) {
  return err.Is(ErrConnection) ? ErrConnection : err;
}

}  // namespace accrual::pg
