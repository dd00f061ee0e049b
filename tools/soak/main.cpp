// soak: runs the service binary under a long, mixed load on loopback and checks that nothing is
// lost: every answer is the one its request must get, every accepted order ends with the exact
// accrual, idle connections slow nobody down, and SIGTERM under load drains and exits 0.
#include <getopt.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tools/soak/accrual_check.h"
#include "tools/soak/checks.h"
#include "tools/soak/figures.h"
#include "tools/soak/idle_pool.h"
#include "tools/soak/mix.h"
#include "tools/soak/probe.h"
#include "tools/soak/report.h"
#include "tools/soak/service.h"

namespace accrual {
namespace {

using namespace soak;
using Seconds = std::chrono::duration<double>;

// Settings of a run, holding the values used for options left out. An empty stderrPath is replaced
// by parseOptions.
struct Options {
  std::string binary = "build/accrual";
  double seconds = 60;
  int64_t maxRequests = 10'000'000;
  double rate = 1000;
  int workers = 8;
  std::size_t idle = 10'000;
  std::string stderrPath;
  uint64_t seed = 1;
};

void usage() {
  std::fprintf(stderr,
               "usage: soak [--binary PATH] [--seconds N] [--max-requests N] [--rate REQ_PER_S]\n"
               "            [--workers N] [--idle N] [--stderr PATH] [--seed N]\n");
}

// False means an unknown option, a missing value, a stray argument or a value out of range; o may
// then be partly filled.
bool parseOptions(int argc, char** argv, Options& o) {
  // The letters only select the case below; the empty short-option string keeps them from working
  // as options themselves.
  static const option longOpts[] = {
      {"binary", required_argument, nullptr, 'b'},
      {"seconds", required_argument, nullptr, 's'},
      {"max-requests", required_argument, nullptr, 'm'},
      {"rate", required_argument, nullptr, 'r'},
      {"workers", required_argument, nullptr, 'w'},
      {"idle", required_argument, nullptr, 'i'},
      {"stderr", required_argument, nullptr, 'e'},
      {"seed", required_argument, nullptr, 'x'},
      {nullptr, 0, nullptr, 0},
  };
  for (int c; (c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1;) {
    switch (c) {
      case 'b':
        o.binary = optarg;
        break;
      case 's':
        // Text that is not a number reads as 0, which the range test after the loop refuses; the
        // same goes for the rate and the worker count.
        o.seconds = std::atof(optarg);
        break;
      case 'm':
        o.maxRequests = std::atoll(optarg);
        break;
      case 'r':
        o.rate = std::atof(optarg);
        break;
      case 'w':
        o.workers = std::atoi(optarg);
        break;
      case 'i':
        o.idle = static_cast<std::size_t>(std::atoll(optarg));
        break;
      case 'e':
        o.stderrPath = optarg;
        break;
      case 'x':
        o.seed = static_cast<uint64_t>(std::atoll(optarg));
        break;
      default:
        return false;
    }
  }
  // The cap of 400 keeps worker indices at 0 to 399, apart from the burst's, which start at 600,
  // and the probe's 999.
  if (optind != argc || o.seconds <= 0 || o.rate <= 0 || o.workers < 1 || o.workers > 400)
    return false;
  // The process id keeps the logs of parallel runs apart.
  if (o.stderrPath.empty())
    o.stderrPath = "/tmp/soak-stderr-" + std::to_string(::getpid()) + ".log";
  return true;
}

// Ten thousand idle connections and the service's side of them need far more
// descriptors than the usual soft limit; the child inherits the raised one.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void say(const char* fmt, auto... args) {
  std::fprintf(stderr, "soak: ");
  std::fprintf(stderr, fmt, args...);
  std::fprintf(stderr, "\n");
}

// One exchange on a fresh connection, for the set-up steps.
bool setupExchange(uint16_t port, const std::string& request, Response& resp) {
  Connection c = Connection::Open(port);
  // True means that a whole response was read, whatever its status; judging the status is left to
  // the callers.
  return c.connected() && c.Send(request) &&
         c.Read(resp, Millis(15000), kServiceAnswer) == ReadEnd::kResponse;
}

// Registers the fixed rule set; every rule must be taken with 200.
bool registerRules(uint16_t port) {
  for (const Rule& rule : Rules()) {
    Response resp;
    // A 200 that carries a body counts as a failure too.
    if (!setupExchange(port, BuildRequest("POST", "/api/goods", "application/json", RuleBody(rule)),
                       resp) ||
        resp.status != 200 || !resp.body.empty()) {
      say("registering rule %s: got %d %s", rule.match.c_str(), resp.status, resp.body.c_str());
      return false;
    }
  }
  return true;
}

// Submits the probe's order (the worked example: 10 % of 700 plus 15 points)
// and waits until it is PROCESSED; its exact answer, or empty on failure.
std::string prepareProbeOrder(uint16_t port, const std::string& number) {
  // "kettle" gives 10 * (700 / 100) = 70, "laptop" a flat 15 whatever the price, and "cable"
  // matches no rule: 85 in all.
  std::vector<Good> goods = {{"electric kettle", "700"}, {"laptop bag", "900"}, {"cable", "300"}};
  const std::string want = R"({"order":")" + number +
                           R"(","status":"PROCESSED","accrual":85})"
                           "\n";
  Response resp;
  if (!setupExchange(
          port, BuildRequest("POST", "/api/orders", "application/json", OrderBody(number, goods)),
          resp) ||
      resp.status != 202) {
    say("probe order: got %d %s", resp.status, resp.body.c_str());
    return {};
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    // A failed exchange ends the wait at once, while an answer other than the wanted one is asked
    // for again until the deadline.
    if (!setupExchange(port, BuildRequest("GET", "/api/orders/" + number), resp)) break;
    if (resp.body == want) return want;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  say("probe order never showed %s; last answer %d %s", want.c_str(), resp.status,
      resp.body.c_str());
  return {};
}

// Runs fn(worker) on one thread per worker and waits for all of them.
template <typename Fn>
void onEveryWorker(std::vector<Worker>& workers, Fn fn) {
  std::vector<std::thread> threads;
  // Capturing by reference holds because all threads are joined before this returns; fn runs on
  // several threads at once, so whatever it shares must allow that.
  for (Worker& w : workers) threads.emplace_back([&w, &fn] { fn(w); });
  for (auto& t : threads) t.join();
}

// Runs the phases in a fixed order: start the service, register rules, measure idle latency, open
// idle connections, run the mix, settle the accepted orders, stop the service under load, then
// evaluate. Each phase fills its part of Figures. Returns 2 for bad options, 1 when the set-up or
// a check fails, and 0 otherwise.
int Main(int argc, char** argv) {
  Options opt;
  if (!parseOptions(argc, argv, opt)) {
    usage();
    return 2;
  }
  // Writing to a connection the service has closed would otherwise end this process; now the write
  // fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Has to come before the service is started, or the child would keep the lower limit.
  raiseOpenFileLimit();

  Figures f;
  f.plannedSeconds = opt.seconds;
  f.requestBudget = opt.maxRequests;
  f.requestsPerSecond = opt.rate;
  f.workers = opt.workers;
  f.idleWanted = opt.idle;
  f.stderrPath = opt.stderrPath;

  ServiceProcess svc(opt.binary, opt.stderrPath);
  if (!svc.WaitReady(std::chrono::seconds(15))) {
    say("the service did not start; its standard error is in %s", opt.stderrPath.c_str());
    return 1;
  }
  say("service pid %d on 127.0.0.1:%u", svc.pid(), svc.port());
  if (!registerRules(svc.port())) return 1;
  const std::string probeNumber = OrderNumbers(999).Next();
  const std::string probeBody = prepareProbeOrder(svc.port(), probeNumber);
  if (probeBody.empty()) return 1;

  // The probe's reference figure: nothing else talks to the service.
  std::atomic<bool> stop{false};
  Probe probe(svc.port(), probeNumber, probeBody);
  say("measuring idle latency");
  f.idle = Summarise(probe.Run(stop, 2000, Millis(2)));

  say("opening %zu idle connections", opt.idle);
  IdlePool idle;
  auto openStart = Clock::now();
  idle.Open(svc.port(), opt.idle);
  f.idleOpenSeconds = Seconds(Clock::now() - openStart).count();
  // May be less than asked for, since Open stops at the first failure; the run goes on and the
  // check reports it.
  f.idleOpened = idle.size();

  std::vector<Worker> workers;
  // Every worker gets its own seed, and the same --seed gives the same ones again: seed 1 and
  // worker 2 make 1000005.
  for (int i = 0; i < opt.workers; ++i)
    workers.emplace_back(i, svc.port(), opt.seed * 1000003 + static_cast<uint64_t>(i));
  std::atomic<int64_t> budget{opt.maxRequests};
  auto mixStart = Clock::now();
  // The rate is shared out evenly, 1000 requests per second over 8 workers being 125 each. The
  // plan points at budget and stop, so both must outlive the mix threads.
  MixPlan plan{opt.rate / opt.workers,
               mixStart + std::chrono::duration_cast<Clock::duration>(Seconds(opt.seconds)),
               &budget, &stop};
  say("running the mix for %.0f s", opt.seconds);
  std::vector<double> loadedMicros;
  // loadedMicros belongs to this thread until it is joined; only then may it be read.
  std::thread probeThread([&] { loadedMicros = probe.Run(stop, 0, Millis(2)); });
  std::atomic<bool> mixDone{false};
  // Watches the service while the mix runs: a crash ends the mix at once.
  std::thread watcher([&] {
    auto nextNote = Clock::now() + std::chrono::seconds(30);
    while (!mixDone.load()) {
      if (!svc.running()) {
        // A plain bool is enough here, as the main thread reads it only after joining the watcher.
        f.crashed = true;
        stop.store(true);
        return;
      }
      if (Clock::now() >= nextNote) {
        say("%.0f s, %lld requests sent", Seconds(Clock::now() - mixStart).count(),
            static_cast<long long>(opt.maxRequests - budget.load()));
        nextNote += std::chrono::seconds(30);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  onEveryWorker(workers, [&plan](Worker& w) { w.RunMix(plan); });
  f.mixSeconds = Seconds(Clock::now() - mixStart).count();
  // Set only once the workers are back, so that the probe measures for the whole length of the
  // mix. The watcher goes on until the probe has ended too.
  stop.store(true);
  probeThread.join();
  mixDone.store(true);
  watcher.join();
  f.loaded = Summarise(std::move(loadedMicros));
  // Counted before SIGTERM is sent, because closing these connections is right once the service is
  // stopping.
  f.idleClosedEarly = idle.ClosedByPeer();
  if (f.crashed)
    f.crashStatus = "the service ended during the mix: " + DescribeStatus(svc.Wait(Millis(0)));

  say("waiting for every accepted order to be final");
  auto settleStart = Clock::now();
  // After a crash nobody is left to ask, so orders not yet final stay unsettled.
  if (!f.crashed) {
    // One point in time shared by all workers, not an allowance for each order.
    auto deadline = settleStart + std::chrono::seconds(120);
    onEveryWorker(workers, [deadline](Worker& w) {
      w.Settle(deadline);
      w.CloseConnection();
    });
  }
  f.settleSeconds = Seconds(Clock::now() - settleStart).count();
  f.mix.Merge(probe.tally());
  for (const Worker& w : workers) {
    f.mix.Merge(w.tally());
    for (const AcceptedOrder& o : w.ledger()) {
      ++f.accepted;
      // Wrong takes precedence over final, and each order lands in exactly one count, so accepted
      // = wrong + matched + unsettled.
      if (o.wrong)
        ++f.wrong;
      else if (o.final)
        ++f.matched;
      else
        ++f.unsettled;
    }
  }

  // The service is looked at again because it may have ended while the orders settled, after the
  // watcher was gone.
  if (!f.crashed && svc.running()) {
    say("SIGTERM under load");
    std::vector<Worker> burst;
    // Half as many workers as in the mix, but at least two: 8 give 4, with indices 600 to 603.
    for (int i = 0; i < std::max(2, opt.workers / 2); ++i)
      burst.emplace_back(600 + i, svc.port(), opt.seed * 7919 + static_cast<uint64_t>(i));
    auto burstEnd = Clock::now() + std::chrono::seconds(30);
    std::thread signaller([&] {
      // The pause lets the burst get going, so that the signal meets requests under way.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto sent = Clock::now();
      svc.Signal(SIGTERM);
      // Waiting longer than the default drain limit of 11 s lets a late exit be recorded with its
      // real time, rather than only as missing.
      f.exitStatus = svc.Wait(std::chrono::seconds(20));
      f.drainSeconds = Seconds(Clock::now() - sent).count();
    });
    // The burst carries the full rate with fewer workers: 1000 over 4 is 250 each.
    const double pace = opt.rate / static_cast<double>(burst.size());
    onEveryWorker(burst, [burstEnd, pace](Worker& w) { w.RunUntilRefused(pace, burstEnd); });
    // Makes exitStatus and drainSeconds ready to be read below.
    signaller.join();
    for (const Worker& w : burst) {
      f.burst.Merge(w.tally());
      f.burstAccepted += w.ledger().size();
    }
  } else {
    f.exitStatus = svc.Wait(Millis(0));
  }
  f.exitText = DescribeStatus(f.exitStatus);
  // Kept open until now so that the service had to shut down with idle connections still attached.
  idle.CloseAll();

  // Taken after the wait for the exit, so that entries written during the shutdown are included.
  std::string log = svc.Stderr();
  // The two texts are searched for separately and need not stand in the same entry.
  f.loggedStop = log.find(R"("msg":"shutting down gracefully")") != std::string::npos &&
                 log.find(R"("signal":"terminated")") != std::string::npos;
  f.unexpectedStderr = UnexpectedStderrLines(log);

  std::vector<Check> checks = Evaluate(f);
  // The report comes before the exit code is decided, so a failing run prints it in full as well.
  PrintReport(f, checks, stdout);
  for (const Check& c : checks)
    if (!c.ok) return 1;
  return 0;
}

}  // namespace
}  // namespace accrual

int main(int argc, char** argv) { return accrual::Main(argc, argv); }
