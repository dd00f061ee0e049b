#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/admin/heartbeat.h"
#include "internal/admin/metrics.h"
#include "internal/admin/readiness.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/pkg/errs/errs.h"

namespace accrual::admin {

// Listener is the admin listener: it serves on a thread and event loop of its
// own, so that it answers even when the service's loops are busy or stuck;
// those loops are watched by a heartbeat, and a scrape runs collectors in
// order, then the process's own figures. Everything it was given must outlive
// it; Stop (or the destructor) ends its thread.
class Listener {
 public:
  // Opens the listener on address ("host:port"); fails as httpserver::Listen
  // does.
  static errs::Result<std::unique_ptr<Listener>> Open(std::string_view address,
                                                      std::vector<boost::asio::io_context*> loops,
                                                      std::vector<Heartbeat::Worker> workers,
                                                      const Readiness& readiness,
                                                      std::vector<Collector> collectors);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops answering: closes the listener and its connections, and ends the
  // thread. Call once the probes need no answer any more.
  void Stop();

 private:
  Listener() = default;

  boost::asio::io_context home_{1};
  std::unique_ptr<Heartbeat> heartbeat_;
  std::vector<Collector> collectors_;
  std::unique_ptr<httpserver::Router> router_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
};

}  // namespace accrual::admin
