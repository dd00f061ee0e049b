#pragma once

#include "internal/admin/exposition.h"

namespace accrual::admin {

// Writes the standard process_* families of the calling process, read from
// /proc: CPU seconds, resident and virtual memory, open and allowed file
// descriptors, and the start time. A figure that cannot be read is left out.
void ExposeProcess(Exposition& out);

}  // namespace accrual::admin
