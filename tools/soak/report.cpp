/*
 * Turns the collected figures and check results into a plain-text report on the given stream.
 * PrintReport() writes the sections in a fixed order and leaves tables and latency rows to the
 * helpers above it. It measures nothing itself; the one thing it works out beyond sums and rates
 * is the final verdict, which passes only if no check failed.
 */
#include "tools/soak/report.h"

#include <string>

namespace accrual::soak {

namespace {

// Joins the counts in the map's key order: 3 answers of 200 and 1 of 404 give "200: 3, 404: 1".
std::string statusList(const std::map<int, uint64_t>& byStatus) {
  std::string s;
  for (const auto& [status, n] : byStatus) {
    if (!s.empty()) s += ", ";
    s += (status == kNoAnswer ? std::string("none") : std::to_string(status)) + ": " +
         std::to_string(n);
  }
  return s;
}

void printRequests(const char* title, const Tally& t, std::FILE* out) {
  std::fprintf(out, "\n%s (answer status: count; none = no answer, by design)\n", title);
  std::fprintf(out, "  %-22s %10s  %s\n", "kind", "requests", "by status");
  // Relies on the kinds being numbered from 0 up to kCount without gaps. Kinds that were never
  // counted get no row, which keeps the burst table short.
  for (int k = 0; k < static_cast<int>(Kind::kCount); ++k) {
    const auto& byStatus = t.ByStatus(static_cast<Kind>(k));
    if (byStatus.empty()) continue;
    uint64_t n = 0;
    for (const auto& [status, count] : byStatus) n += count;
    std::fprintf(out, "  %-22s %10llu  %s\n", std::string(KindName(static_cast<Kind>(k))).c_str(),
                 static_cast<unsigned long long>(n), statusList(byStatus).c_str());
  }
  // Taken from the tally and not added up from the rows above, so a difference between them would
  // point to a counting error.
  std::fprintf(out, "  %-22s %10llu\n", "total", static_cast<unsigned long long>(t.total()));
}

// The column widths match the heading printed in PrintReport(); change both together.
void printLatency(const char* name, const Latency& l, std::FILE* out) {
  std::fprintf(out, "  %-44s %8zu %10.0f %10.0f %10.0f\n", name, l.samples, l.p50, l.p99, l.max);
}

}  // namespace

void PrintReport(const Figures& f, const std::vector<Check>& checks, std::FILE* out) {
  std::fprintf(out,
               "\n=== soak: %.0f s planned, %.1f s run, %d workers at %.0f req/s in all, "
               "budget %lld requests ===\n",
               f.plannedSeconds, f.mixSeconds, f.workers, f.requestsPerSecond,
               static_cast<long long>(f.requestBudget));
  printRequests("Requests during the mix", f.mix, out);
  // A run whose mix never started has zero seconds, and the rate is left out instead of dividing
  // by zero.
  if (f.mixSeconds > 0)
    std::fprintf(out, "  %-22s %10.0f  (the mix alone, without probe and final polls)\n",
                 "per second", static_cast<double>(f.mix.mixTotal()) / f.mixSeconds);
  printRequests("Requests around SIGTERM", f.burst, out);

  std::fprintf(out, "\nOrders\n");
  std::fprintf(out, "  %-44s %10llu\n", "accepted (202) during the mix",
               static_cast<unsigned long long>(f.accepted));
  std::fprintf(out, "  %-44s %10llu\n", "checked: PROCESSED with the exact accrual",
               static_cast<unsigned long long>(f.matched));
  std::fprintf(out, "  %-44s %10llu\n", "mismatched", static_cast<unsigned long long>(f.wrong));
  std::fprintf(out, "  %-44s %10llu\n", "not final at the end of the wait",
               static_cast<unsigned long long>(f.unsettled));
  std::fprintf(out, "  %-44s %10.1f\n", "seconds to settle after the mix", f.settleSeconds);
  std::fprintf(out, "  %-44s %10llu\n", "accepted around SIGTERM (not checked)",
               static_cast<unsigned long long>(f.burstAccepted));

  std::fprintf(out, "\nIdle connections\n");
  std::fprintf(out, "  %-44s %10zu\n", "held open during the mix", f.idleOpened);
  std::fprintf(out, "  %-44s %10.1f\n", "seconds to open them", f.idleOpenSeconds);
  std::fprintf(out, "  %-44s %10zu\n", "closed by the service before SIGTERM", f.idleClosedEarly);

  std::fprintf(out, "\nProbe latency, one GET at a time (microseconds)\n");
  std::fprintf(out, "  %-44s %8s %10s %10s %10s\n", "", "samples", "p50", "p99", "max");
  printLatency("idle (nothing else running)", f.idle, out);
  printLatency("loaded (idle connections held + the mix)", f.loaded, out);
  // With an idle p99 of 80 us and a floor of 200 us, the limit described is 5 x 200 = 1000 us, not
  // 400. The factor is written into the text while the floor comes from f, so a new factor has to
  // be changed here as well.
  std::fprintf(out,
               "  The limit is 5 x the idle p99, taken as at least %.0f us so that a tiny idle\n"
               "  figure does not make the comparison meaningless.\n",
               f.idleFloorMicros);

  std::fprintf(out, "\nStop\n");
  std::fprintf(out, "  %-44s %10s\n", "exit", f.exitText.c_str());
  std::fprintf(out, "  %-44s %10.3f\n", "seconds from SIGTERM to exit", f.drainSeconds);

  if (!f.unexpectedStderr.empty()) {
    std::fprintf(out, "\nUnexpected standard error lines (first 10)\n");
    // Ten lines of at most 300 characters keep a flood of errors from burying the verdict.
    for (std::size_t i = 0; i < f.unexpectedStderr.size() && i < 10; ++i)
      std::fprintf(out, "  %s\n", f.unexpectedStderr[i].substr(0, 300).c_str());
  }
  std::vector<std::string> examples = f.mix.examples();
  // The mix's examples come first. The two iterators come from separate calls, so examples() must
  // hand out the same container both times.
  examples.insert(examples.end(), f.burst.examples().begin(), f.burst.examples().end());
  if (!examples.empty()) {
    std::fprintf(out, "\nFailed checks (first %zu)\n", examples.size());
    for (const auto& e : examples) std::fprintf(out, "  %s\n", e.substr(0, 300).c_str());
  }

  std::fprintf(out, "\nVerdict\n");
  bool all = true;
  // Goes through the whole list even after a failure, so each check gets its line. An empty list
  // counts as passed.
  for (const auto& c : checks) {
    all = all && c.ok;
    std::fprintf(out, "  %-4s %-56s %s\n", c.ok ? "ok" : "FAIL", c.name.c_str(), c.detail.c_str());
  }
  std::fprintf(out, "\nsoak %s\n", all ? "PASSED" : "FAILED");
}

}  // namespace accrual::soak
