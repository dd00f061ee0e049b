/*
 * Sorts a failed reply into one process-wide counter, logs it at most once per SQLSTATE, and hands
 * back the bare ErrConnection. Note takes the same path through Refused and drops the error.
 * Transient and PauseBefore serve callers that retry first. The set of logged codes is shared
 * between threads under its own mutex.
 */
#include "internal/pkg/pg/refusal.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>

#include "internal/logger/logger.h"
#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/pg/errors.h"

namespace accrual::pg {
namespace {

// SQLSTATE codes logged so far. Codes are five characters from a fixed
// catalogue; the bound only guards against a server that invents them.
constexpr std::size_t kMostCodes = 256;
locks::Mutex loggedMu;
std::set<std::string, std::less<>> logged GUARDED_BY(loggedMu);

bool firstOfItsKind(std::string_view code) {
  locks::MutexLock lock(&loggedMu);
  // With kMostCodes codes held, a new one is neither stored nor logged, though Refused has counted
  // its failure already.
  if (logged.contains(code) || logged.size() >= kMostCodes) return false;
  logged.emplace(code);
  return true;
}

}  // namespace

ErrorFigures& Errors() {
  static ErrorFigures figures;
  return figures;
}

bool Transient(const Reply& r) {
  return !r.ok() && (r.Is(kDeadlockDetected) || r.Is(kSerializationFailure));
}

std::chrono::microseconds PauseBefore(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  // Attempt 2 gives 1 << 2 = 4, so a pause of 0 to 3999 microseconds; from attempt 6 on the bound
  // stays at 64 ms.
  const int most = 1 << std::min(attempt, 6);  // 4, 8, 16... ms
  return std::chrono::microseconds(random() % (most * 1000));
}

errs::Error Refused(std::string_view what, const Reply& r) {
  if (r.ok()) return {};
  if (r.err.Is(ErrConnection)) {
    Errors().connection.Add();
  } else if (r.Is(kQueryCanceled)) {
    Errors().timeout.Add();
  } else {
    Errors().other.Add();
  }
  if (!r.err.Is(ErrConnection) && firstOfItsKind(r.sqlstate)) {
    logger::Log.Error("database refused work",
                      {{"work", what}, {"sqlstate", r.sqlstate}, {"error", r.err.message()}});
  }
  return ErrConnection;
}

void Note(std::string_view what, const Reply& r) { (void)Refused(what, r); }

}  // namespace accrual::pg
