/*
 * Builds the lists of collectors that a metrics scrape runs, one list for the service and one for
 * its database. Each function only gathers closures; the figures are read when a closure is called
 * with an exposition, so every scrape sees current values. Inside a closure a family is declared
 * first, with its type and help text, and its samples follow under the same name. Most closures
 * hold plain references or pointers to the objects they report on.
 */
#include "cmd/accrual/service_metrics.h"

#include <cstdint>

#include "internal/pkg/pg/refusal.h"

namespace accrual {

std::vector<admin::Collector> ServiceCollectors(const admin::RequestMetrics& requests,
                                                const httpserver::Server& server,
                                                orders::Registry& registry,
                                                const accruals::Store& rules) {
  std::vector<admin::Collector> out;
  out.push_back([&requests](admin::Exposition& e) { requests.Expose(e); });
  // The count is taken from the server at scrape time, so this gauge needs no counter of its own.
  out.push_back([&server](admin::Exposition& e) {
    e.Family("accrual_http_open_connections", "gauge", "Connections open on the main listener.");
    e.Sample("accrual_http_open_connections", {},
             static_cast<std::uint64_t>(server.ConnectionCount()));
  });
  // An order is accepted when its registration is answered 202, a rule when
  // it is answered 200: counting the answers costs the handlers nothing.
  out.push_back([&requests](admin::Exposition& e) {
    e.Family("accrual_orders_accepted_total", "counter",
             "Orders this instance accepted for calculation (answered 202).");
    // Method, path and status together select the answers counted. A handler that began to answer
    // with another status would drop out of this total without any error here.
    e.Sample("accrual_orders_accepted_total", {}, requests.Answered("POST", "/api/orders", 202));
    e.Family("accrual_rules_registered_total", "counter",
             "Reward rules this instance registered (answered 200).");
    e.Sample("accrual_rules_registered_total", {}, requests.Answered("POST", "/api/goods", 200));
  });
  out.push_back([&registry](admin::Exposition& e) {
    orders::OrderFigures& f = registry.Figures();
    e.Family("accrual_orders_final_total", "counter",
             "Orders this instance brought to their final status, by status.");
    // Both samples belong to one family and differ only in the status label, so their sum is the
    // number of orders this instance finished.
    e.Sample("accrual_orders_final_total", {{"status", "PROCESSED"}}, f.processed.Value());
    e.Sample("accrual_orders_final_total", {{"status", "INVALID"}}, f.invalid.Value());
    e.Family("accrual_order_time_to_final_seconds", "histogram",
             "Time from the answer to an order's registration to its final status.");
    e.Histogram("accrual_order_time_to_final_seconds", f.toFinal.Read());
    e.Family("accrual_calculator_queue_orders", "gauge",
             "Orders this instance holds waiting for its calculator.");
    e.Sample("accrual_calculator_queue_orders", {}, static_cast<std::uint64_t>(registry.Waiting()));
  });
  // Tested once, while the list is built: with no merge histogram the family is absent from the
  // scrape instead of showing as empty. The closure copies the pointer, not the histogram, so the
  // histogram must live as long as the collector.
  if (const metrics::Histogram* merges = rules.IndexMerges()) {
    out.push_back([merges](admin::Exposition& e) {
      e.Family("accrual_rule_index_merge_duration_seconds", "histogram",
               "Merges that rebuilt the rule index in the background, and how long each took.");
      e.Histogram("accrual_rule_index_merge_duration_seconds", merges->Read());
    });
  }
  out.push_back(admin::BuildInfo(ACCRUAL_VERSION));
  return out;
}

// The monitor is captured as a shared pointer, so the collector itself keeps it alive. The
// registry is captured by reference and has to outlive the returned list.
std::vector<admin::Collector> DatabaseCollectors(std::shared_ptr<const pg::Monitor> monitor,
                                                 const orders::postgres::Registry& registry) {
  std::vector<admin::Collector> out;
  out.push_back([monitor](admin::Exposition& e) {
    const pg::Figures& f = monitor->figures;
    e.Family("accrual_database_connections", "gauge", "Connections to the database open now.");
    // The open count is signed, and a reading below zero is raised to 0 before the cast. Without
    // that, -1 would be exposed as 18446744073709551615.
    e.Sample("accrual_database_connections", {},
             static_cast<std::uint64_t>(std::max<std::int64_t>(0, f.open.load())));
    e.Family("accrual_database_wait_seconds", "histogram",
             "Time database statements waited to be sent: for a connection to be made.");
    e.Histogram("accrual_database_wait_seconds", f.waited.Read());
    e.Family("accrual_database_round_trip_seconds", "histogram",
             "Time from a database statement's sending to its answer: a round trip.");
    e.Histogram("accrual_database_round_trip_seconds", f.held.Read());
  });
  // Captures nothing, because the error figures come from a free function and not from the monitor
  // or the registry.
  out.push_back([](admin::Exposition& e) {
    const pg::ErrorFigures& f = pg::Errors();
    e.Family("accrual_database_errors_total", "counter",
             "Failed database work by kind: overdue (a request's deadline passed), retried "
             "(a transient conflict tried again), connection, timeout and other refusals.");
    // One sample per kind, written even while its value is zero, so each series exists from the
    // first scrape.
    e.Sample("accrual_database_errors_total", {{"kind", "overdue"}}, f.overdue.Value());
    e.Sample("accrual_database_errors_total", {{"kind", "retried"}}, f.retried.Value());
    e.Sample("accrual_database_errors_total", {{"kind", "connection"}}, f.connection.Value());
    e.Sample("accrual_database_errors_total", {{"kind", "timeout"}}, f.timeout.Value());
    e.Sample("accrual_database_errors_total", {{"kind", "other"}}, f.other.Value());
  });
  out.push_back([&registry](admin::Exposition& e) {
    e.Family("accrual_database_commit_group_orders", "histogram",
             "Registrations of orders committed together, per commit.");
    // Each observation is one commit, valued by the orders in it: three orders committed together
    // add one observation of 3, not three.
    e.Histogram("accrual_database_commit_group_orders", registry.GroupSizes().Read());
    e.Family("accrual_database_leases_taken_over_total", "counter",
             "Orders claimed after another instance's lease on them ran out.");
    e.Sample("accrual_database_leases_taken_over_total", {}, registry.LeasesTakenOver());
  });
  return out;
}

}  // namespace accrual
