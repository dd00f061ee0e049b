#include "internal/pkg/pg/errors.h"

namespace pg {

const errs::Error ErrConnection = errs::Error::New("database unavailable");

}  // namespace pg
