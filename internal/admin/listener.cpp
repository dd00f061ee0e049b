#include "internal/admin/listener.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "internal/admin/heartbeat.h"
#include "internal/admin/probes.h"
#include "internal/admin/process_metrics.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/logger/logger.h"

namespace admin {

namespace asio = boost::asio;

errs::Error Open(std::string_view address, std::vector<asio::io_context*> loops,
                 std::vector<Heartbeat::Worker> workers, const Readiness& readiness,
                 std::vector<Collector> collectors) {
  // Owned by the process from here on: the listener's thread may use them
  // until it ends.
  auto* home = new asio::io_context(1);
  asio::ip::tcp::acceptor acceptor(*home);
  // On failure home stays: the acceptor still refers to it, and the process
  // ends anyway.
  if (errs::Error err = httpserver::Listen(acceptor, address)) return err;
  auto* heartbeat = new Heartbeat(*home, std::move(loops), std::move(workers));
  auto* router = new httpserver::Router;
  router->Handle("GET", "/healthz",
                 [heartbeat](httpserver::ResponseWriter& w, httpserver::Request&) {
                   return ServeHealth(*heartbeat, w);
                 });
  router->Handle("GET", "/readyz",
                 [&readiness](httpserver::ResponseWriter& w, httpserver::Request&) {
                   return ServeReady(readiness, w);
                 });
  collectors.push_back(ExposeProcess);
  auto* scraped = new std::vector<Collector>(std::move(collectors));
  router->Handle("GET", "/metrics", [scraped](httpserver::ResponseWriter& w, httpserver::Request&) {
    return ServeMetrics(*scraped, w);
  });
  auto* server = new httpserver::Server(*home, router->AsHandler());
  logger::Log.Info("starting admin server", {{"addr", std::string(address)}});
  server->Serve(std::move(acceptor), [](errs::Error err) {
    if (err) logger::Log.Error("admin server stopped", {{"error", err.message()}});
  });
  heartbeat->Start();
  new asio::executor_work_guard<asio::io_context::executor_type>(home->get_executor());
  std::thread([home] { home->run(); }).detach();
  return {};
}

}  // namespace admin
