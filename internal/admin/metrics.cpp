/*
 * Answers a scrape by letting the collectors fill one string in turn and sending it only when the
 * last is done, and makes a collector that reports the build version.
 */
#include "internal/admin/metrics.h"

namespace accrual::admin {

boost::asio::awaitable<void> ServeMetrics(const std::vector<Collector>& collectors,
                                          httpserver::ResponseWriter& w) {
  std::string text;
  Exposition out(text);
  for (const Collector& c : collectors) c(out);
  w.SetHeader("Content-Type", Exposition::kContentType);
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(text);
  co_return;
}

Collector BuildInfo(std::string version) {
  // The closure owns the version text, so the collector does not depend on the caller's string.
  return [version = std::move(version)](Exposition& out) {
    out.Family("accrual_build_info", "gauge", "The build of the running service; always 1.");
    out.Sample("accrual_build_info", {{"version", version}}, std::uint64_t{1});
  };
}

}  // namespace accrual::admin
