#pragma once

#include <atomic>
#include <cstdint>

#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/pg/health.h"

namespace accrual::pg {

// Figures for the admin listener, kept by every connection of the service
// alike: connections open now, how long statements waited for a connection,
// and how long they then held it (a round trip or a few), in seconds.
struct Figures {
  std::atomic<std::int64_t> open{0};
  metrics::Histogram waited{metrics::kSecondsBuckets};
  metrics::Histogram held{metrics::kSecondsBuckets};
};

// Monitor is what the service's connections tell of the database together:
// its trouble, in episodes (Health), and its Figures. Shared by every
// connection, whoever owns it; safe for concurrent use.
struct Monitor {
  Health health;
  Figures figures;
};

}  // namespace accrual::pg
