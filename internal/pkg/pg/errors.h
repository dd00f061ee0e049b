#pragma once

#include <chrono>
#include <string_view>

#include "internal/pkg/errs/errs.h"

namespace accrual::pg {

// ErrConnection is wrapped by every failure to reach the database or to keep
// talking to it: the server is down, refused us, or the connection broke. The
// work did not happen, or (for a broken COMMIT) may have happened; either way
// it is the database's trouble, not the request's.
extern const errs::Error ErrConnection;

// ErrStoppedWaiting wraps ErrConnection: the caller stopped waiting for the
// database, at its deadline or because its client went away; the work may
// still be done.
extern const errs::Error ErrStoppedWaiting;

// A request waits this long for the database at most; then it is answered
// that the database is unavailable.
inline constexpr auto kRequestDeadline = std::chrono::seconds(3);

// The error to show a client for err: the bare ErrConnection ("database
// unavailable") for trouble reaching the database, whose details (addresses,
// the server's words) belong in the log; err itself otherwise.
errs::Error ForClient(const errs::Error& err);

// SQLSTATE codes the callers tell apart.
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kQueryCanceled = "57014";

}  // namespace accrual::pg
