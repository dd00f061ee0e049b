/*
 * Runs the admin endpoints on a private event loop and thread. Open binds the address, builds the
 * heartbeat, routes and server, queues their first work and only then starts the thread; Stop
 * undoes this in turn. The handlers keep plain pointers and references to the heartbeat, readiness
 * and collectors, so these must stay in place while the loop runs.
 */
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

namespace accrual::admin {

namespace asio = boost::asio;

errs::Result<std::unique_ptr<Listener>> Listener::Open(std::string_view address,
                                                       std::vector<asio::io_context*> loops,
                                                       std::vector<Heartbeat::Worker> workers,
                                                       const Readiness& readiness,
                                                       std::vector<Collector> collectors) {
  std::unique_ptr<Listener> l(new Listener);
  asio::ip::tcp::acceptor acceptor(l->home_);
  // A failed bind returns before the thread exists, so destroying the half-built listener finds
  // nothing to stop.
  if (errs::Error err = httpserver::Listen(acceptor, address)) return {nullptr, err};
  l->heartbeat_ = std::make_unique<Heartbeat>(l->home_, std::move(loops), std::move(workers));
  l->router_ = std::make_unique<httpserver::Router>();
  Heartbeat* heartbeat = l->heartbeat_.get();
  l->router_->Handle("GET", "/healthz",
                     [heartbeat](httpserver::ResponseWriter& w, httpserver::Request&) {
                       return ServeHealth(*heartbeat, w);
                     });
  l->router_->Handle("GET", "/readyz",
                     [&readiness](httpserver::ResponseWriter& w, httpserver::Request&) {
                       return ServeReady(readiness, w);
                     });
  l->collectors_ = std::move(collectors);
  l->collectors_.push_back(ExposeProcess);
  l->router_->Handle(
      "GET", "/metrics",
      [scraped = &l->collectors_](httpserver::ResponseWriter& w, httpserver::Request&) {
        return ServeMetrics(*scraped, w);
      });
  l->server_ = std::make_unique<httpserver::Server>(l->home_, l->router_->AsHandler());
  logger::Log.Info("starting admin server", {{"addr", std::string(address)}});
  l->server_->Serve(std::move(acceptor), [](errs::Error err) {
    if (err && !err.Is(httpserver::ErrServerClosed)) {
      logger::Log.Error("admin server stopped", {{"error", err.message()}});
    }
  });
  // The first beat is sent from the calling thread, before the loop's own thread exists, so the
  // two never touch the timer at once.
  heartbeat->Start();
  l->thread_ = std::thread([home = &l->home_] {
    // The guard keeps run from returning when the loop is out of work; stop ends it regardless.
    auto work = asio::make_work_guard(*home);
    home->run();
  });
  return {std::move(l), {}};
}

Listener::~Listener() { Stop(); }

// Shutdown needs the loop still running, so it comes before stop, and join comes last. After the
// join the thread is no longer joinable, which makes a repeated call, such as the destructor's,
// return at once. It must not be called from the listener's own thread, which cannot join itself.
void Listener::Stop() {
  if (!thread_.joinable()) return;
  // Probes answered in the drain already went; what is left is cut short.
  (void)server_->Shutdown(std::chrono::milliseconds(100));
  home_.stop();
  thread_.join();
}

}  // namespace accrual::admin
