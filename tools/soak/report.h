#pragma once

#include <cstdio>
#include <vector>

#include "tools/soak/checks.h"
#include "tools/soak/figures.h"

namespace accrual::soak {

// Prints the figures of a run and its verdict as plain-text tables.
void PrintReport(const Figures& f, const std::vector<Check>& checks, std::FILE* out);

}  // namespace accrual::soak
