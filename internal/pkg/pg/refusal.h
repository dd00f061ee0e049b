#pragma once

#include <chrono>
#include <string_view>

#include "internal/pkg/errs/errs.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/pg/conn.h"

namespace accrual::pg {

// Failures of database work by kind, for the whole process: work given up
// on its request's deadline, transient failures tried again, and failures
// answered as Refused, by what they were.
struct ErrorFigures {
  metrics::Counter overdue;
  metrics::Counter retried;
  metrics::Counter connection;
  metrics::Counter timeout;
  metrics::Counter other;
};
ErrorFigures& Errors();

// SQLSTATE codes of failures that come from two transactions meeting at the
// wrong moment, not from the work itself: the same work tried again a moment
// later goes through.
inline constexpr std::string_view kDeadlockDetected = "40P01";
inline constexpr std::string_view kSerializationFailure = "40001";

// True when r failed in a way that trying the same work again may well cure.
bool Transient(const Reply& r);

// How often the same work is tried at most.
inline constexpr int kMostTries = 5;

// The pause before the given try (the second, third...): a few
// milliseconds, growing and random, so that two transactions that just met
// do not meet again in step.
std::chrono::microseconds PauseBefore(int attempt);

// The error to answer a client with when the database refused work for a
// reason the caller does not tell apart (a failure the caller's retries did
// not cure, a constraint the service never breaks, a timeout): the bare
// ErrConnection, so that the client reads "database unavailable" and never
// the server's own words. Those go to the log with their SQLSTATE, once per
// code for the life of the process, so that a fault repeated by every request
// does not flood it. A failure to reach the database gives ErrConnection
// too; the pool's Health logs those. Success when r succeeded.
errs::Error Refused(std::string_view what, const Reply& r);

// For work whose failure the caller survives (the work is tried again later,
// or what it would have done comes about another way): counted and logged as
// Refused does, once per SQLSTATE.
void Note(std::string_view what, const Reply& r);

}  // namespace accrual::pg
