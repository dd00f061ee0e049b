#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/accrual/app/app.h"
#include "cmd/accrual/config.h"
#include "cmd/accrual/router.h"
#include "cmd/accrual/service_metrics.h"
#include "internal/admin/listener.h"
#include "internal/admin/readiness.h"
#include "internal/admin/request_metrics.h"
#include "internal/httpserver/server.h"
#include "internal/logger/logger.h"
#include "internal/pkg/context/context.h"
#include "internal/pkg/errs/errs.h"
#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/pg/loop.h"
#include "internal/pkg/pg/session.h"
#include "internal/store/accruals/inmemory/store.h"
#include "internal/store/accruals/postgres/store.h"
#include "internal/store/migrations/migrate.h"
#include "internal/store/orders/inmemory/registry.h"
#include "internal/store/orders/postgres/registry.h"

namespace accrual {
namespace {

namespace asio = boost::asio;

// How long an instance with an admin listener answers "draining" while it
// still accepts, after a stop signal.
constexpr auto kUnreadyBeforeDrain = std::chrono::seconds(2);

// Slots holds what the main task waits for: the first serving error or the
// first signal. Each keeps one item, so nobody blocks filling it.
class Slots {
 public:
  void PutError(errs::Error err) EXCLUDES(mu_) {
    locks::MutexLock lock(&mu_);
    if (!err_) err_ = std::move(err);
    cv_.SignalAll();
  }
  void PutSignal(int sig) EXCLUDES(mu_) {
    locks::MutexLock lock(&mu_);
    if (!sig_) sig_ = sig;
    cv_.SignalAll();
  }
  // Waits for either; exactly one of the results is set.
  std::pair<std::optional<errs::Error>, std::optional<int>> Wait() EXCLUDES(mu_) {
    locks::MutexLock lock(&mu_);
    while (!err_ && !sig_) cv_.Wait(&mu_);
    if (err_) return {err_, std::nullopt};
    return {std::nullopt, sig_};
  }

 private:
  locks::Mutex mu_;
  locks::CondVar cv_;  // waited on under mu_
  std::optional<errs::Error> err_ GUARDED_BY(mu_);
  std::optional<int> sig_ GUARDED_BY(mu_);
};

// Backends is where the rules and the records live.
struct Backends {
  std::shared_ptr<accruals::Store> store;
  std::shared_ptr<orders::Registry> registry;
  // Whether the database is unavailable now; empty without one.
  std::function<bool()> troubled;
  // The database's figures for the admin listener; none without one.
  std::vector<admin::Collector> collectors;
  // The I/O threads' own connections to the database; none without one.
  std::shared_ptr<pg::Sessions> sessions;
  // The database's own thread, for the work that is no request's; none
  // without a database.
  std::shared_ptr<pg::Loop> loop;
};

Backends inMemory(std::size_t queueMemory) {
  return {
      accruals::inmemory::NewStore(),
      std::make_shared<orders::inmemory::Registry>(orders::inmemory::kCalcQueueSize, queueMemory),
      {},
      {},
      {},
      {}};
}

// The most I/O threads with a database connection of their own.
constexpr std::size_t kMostSessions = 8;

// Connects to the database named by uri, brings its schema up to date and
// loads the rules. Blocks; gives up after about 10 s without the database.
errs::Result<Backends> inDatabase(const std::string& uri,
                                  const std::vector<asio::io_context*>& contexts) {
  // An attempt to connect that gets no answer is given up after a few
  // seconds, while start-up goes on trying for longer.
  pg::Config config{uri, {}, std::chrono::seconds(3)};
  logger::Log.Debug("connecting to database");
  // Start-up speaks to the database over a connection of its own, on this
  // thread, which may wait. A database starting beside the service may
  // refuse connections for a while: keep trying until the time is up.
  pg::Conn setup;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (errs::Error err = setup.Open(config)) {
    if (std::chrono::steady_clock::now() >= giveUp) return {{}, err};
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // A change of the schema may rightly take longer than a request would
  // wait, or wait for another instance's.
  if (errs::Error err =
          pg::WithoutLimits(setup, [](pg::Conn& c) { return migrations::Migrate(c); })) {
    return {{}, errs::Error::Wrap("database migration failed: ", err)};
  }
  setup = pg::Conn();
  // Every connection from here on tells monitor of its trouble: the I/O
  // threads' sessions for requests, and the database's own thread (the
  // loop) for the work that is no request's.
  auto monitor = std::make_shared<pg::Monitor>();
  auto loop = std::make_shared<pg::Loop>(config, monitor);
  auto [store, err] = accruals::postgres::Open(config, loop);
  if (err) return {{}, err};
  // Orders are calculated as they arrive, from the rules this instance has
  // cached.
  orders::postgres::Arrival arrival{[store = store] { return store->CachedUpTo(); },
                                    app::ArrivalCalculation(store)};
  // The server's connection slots are shared by every instance (a hundred
  // by default), so an instance takes a bounded number whatever its cores:
  // the threads past the first kMostSessions share theirs.
  auto sessions = std::make_shared<pg::Sessions>(contexts, kMostSessions, config, monitor);
  auto registry = std::make_shared<orders::postgres::Registry>(
      loop, orders::postgres::Registry::Options{
                [store = store](const context::Context& ctx) { return store->Refresh(ctx); },
                std::move(arrival), sessions});
  auto troubled = [monitor] { return monitor->health.Troubled(); };
  // The collectors hold a reference to the registry, which lives as long as
  // the process.
  auto collectors = accrual::DatabaseCollectors(monitor, *registry);
  return {{store, registry, troubled, std::move(collectors), sessions, loop}, {}};
}

// The cores this process may run on: one I/O thread each. The machine's count
// when the process is confined to fewer (taskset, a container's cpuset)
// would put several threads on a core, each paying the others' switches.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Reports err, if any, on standard error as the service's last words.
void report(const errs::Error& err) {
  if (!err) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " unexpected error: " + err.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Ends the process at once, for a stop that overran its time: threads may
// still use what run owns, so nothing may be destroyed.
[[noreturn]] void endNow(const errs::Error& err) {
  accrual::report(err);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(err ? 1 : 0);
}

// Runs the service until a stop signal or a serving error; returns once
// everything it started has stopped.
errs::Error run(int argc, char** argv) {
  // Until the signal set is in place, SIGINT and SIGTERM wait as pending
  // instead of ending the process; threads started meanwhile inherit the mask
  // and never take them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A reader of standard error that goes away must not end the service and
  // lose every order it holds: a failed log write is reported, not fatal.
  std::signal(SIGPIPE, SIG_IGN);

  accrual::Config cfg = accrual::NewConfig(argc, argv);
  (void)logger::Setup(cfg.LogLevel);  // without a logger the service still runs, silently

  httpserver::RaiseOpenFileLimit();
  const unsigned threads = cfg.IOThreads ? static_cast<unsigned>(cfg.IOThreads) : usableCores();
  // What run starts, it owns, declared in the order it starts: destroyed in
  // reverse once everything has stopped. The loops go last, since the
  // database's work hands its results to them until it stops.
  // One io_context per I/O thread, each run by that thread alone: a connection
  // stays on one of them from accept to close.
  std::vector<std::unique_ptr<asio::io_context>> owned;
  std::vector<asio::io_context*> contexts;
  for (unsigned i = 0; i < threads; ++i) {
    owned.push_back(std::make_unique<asio::io_context>(1));
    contexts.push_back(owned.back().get());
    // The context's reactor (its descriptors) is made now, by the first
    // timer: made on the context's first connection instead, when the
    // process may have run out of descriptors, it would throw there.
    asio::steady_timer warm(*contexts.back());
  }
  asio::io_context* ioc = contexts.front();

  Backends backends = inMemory(cfg.QueueMemory);
  if (!cfg.DatabaseURI.empty()) {
    auto [opened, err] = inDatabase(cfg.DatabaseURI, contexts);
    if (err) return err;
    backends = std::move(opened);
  }

  asio::ip::tcp::acceptor acceptor(*ioc);
  if (auto err = httpserver::Listen(acceptor, cfg.RunAddress)) return err;

  context::Context ctx;
  std::unique_ptr<app::Instance> instance = app::NewInstance(backends.store, backends.registry);
  // The calculator finishes its order in hand and gives back what it claimed
  // before the process ends.
  std::promise<void> calculatorDone;
  std::future<void> calculated = calculatorDone.get_future();
  std::thread calculator([&instance, ctx, &calculatorDone] {
    instance->NewCalculator(ctx);
    calculatorDone.set_value();
  });

  httpserver::Router router = accrual::newRouter(*instance);
  // Requests are counted only for an admin listener to show.
  std::unique_ptr<admin::RequestMetrics> counted;
  if (!cfg.AdminAddress.empty()) counted = std::make_unique<admin::RequestMetrics>(router);
  httpserver::Server server(contexts, counted ? counted->Counted() : router.AsHandler());
  Slots slots;

  logger::Log.Info("starting HTTP server", {{"addr", cfg.RunAddress}});
  server.Serve(std::move(acceptor), [&slots](errs::Error err) { slots.PutError(std::move(err)); });

  asio::signal_set signals(*ioc, SIGINT, SIGTERM);
  signals.async_wait([&slots](const boost::system::error_code& ec, int sig) {
    if (!ec) slots.PutSignal(sig);
  });

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  std::vector<std::thread> loops;
  for (asio::io_context* context : contexts) {
    busy.push_back(asio::make_work_guard(*context));
    loops.emplace_back([context] { context->run(); });
  }
  // Stops what runs, in reverse order, once the server has drained (or
  // failed to within drained's error), and returns that error; the objects
  // go as run returns. Should the drain or the calculator overrun its time,
  // the process ends at once instead. Every way out once the loops have
  // started comes here.
  admin::Readiness readiness;
  std::unique_ptr<admin::Listener> adminListener;
  auto stop = [&](errs::Error drained) {
    if (drained) endNow(drained);
    if (adminListener) adminListener->Stop();
    ctx.Cancel();
    // The calculator goes on at most until its order in hand is through.
    if (calculated.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      endNow(errs::Error::New("the calculator did not stop in time"));
    }
    calculator.join();
    if (backends.sessions) backends.sessions->Stop();
    // What the calculator sent last (its results, the orders it gives back)
    // is answered before the database's own thread ends.
    if (backends.loop) backends.loop->Stop();
    for (auto& guard : busy) guard.reset();
    for (asio::io_context* context : contexts) context->stop();
    for (std::thread& t : loops) t.join();
    return drained;
  };

  if (!cfg.AdminAddress.empty()) {
    readiness.WatchDatabase(backends.troubled);
    auto collectors =
        accrual::ServiceCollectors(*counted, server, *backends.registry, *backends.store);
    collectors.insert(collectors.end(), backends.collectors.begin(), backends.collectors.end());
    auto [opened, err] = admin::Listener::Open(cfg.AdminAddress, contexts,
                                               {{"calculator", &instance->CalculatorPulse()}},
                                               readiness, std::move(collectors));
    if (err) {
      (void)stop(server.Shutdown(std::chrono::seconds(1)));
      return err;
    }
    adminListener = std::move(opened);
  }
  readiness.Serving();
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

  auto [err, sig] = slots.Wait();
  if (err) {
    (void)stop(server.Shutdown(std::chrono::seconds(1)));
    return *err;
  }
  logger::Log.Info("shutting down gracefully",
                   {{"signal", *sig == SIGINT ? "interrupt" : "terminated"}});
  // Out of a load balancer's rotation before the drain closes anything: with
  // an admin listener to ask, the instance says it is draining and goes on
  // serving for a moment, long enough for a balancer checking every second
  // or so to take it out, before it stops accepting.
  readiness.Draining();
  if (!cfg.AdminAddress.empty()) std::this_thread::sleep_for(kUnreadyBeforeDrain);
  return stop(server.Shutdown(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace accrual

int main(int argc, char** argv) {
  accrual::errs::Error err = accrual::run(argc, argv);
  accrual::report(err);
  return err ? 1 : 0;
}
