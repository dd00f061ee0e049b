#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tools/soak/catalog.h"
#include "tools/soak/connection.h"
#include "tools/soak/tally.h"

namespace accrual::soak {

using Clock = std::chrono::steady_clock;

// MixPlan bounds a worker's run of the mix.
struct MixPlan {
  double requestsPerSecond = 100;  // this worker's pace
  Clock::time_point end;           // stop at this time ...
  std::atomic<int64_t>* budget;    // ... or when the shared request budget is spent
  const std::atomic<bool>* stop;   // ... or when told to
};

// AcceptedOrder is an order the service answered 202, with the accrual the
// rules give it.
struct AcceptedOrder {
  std::string number;
  float expected = 0;
  bool final = false;  // seen PROCESSED with exactly the expected accrual
  bool wrong = false;  // seen with a wrong record at least once
};

// Worker is one client of the mix: a keep-alive connection for the requests
// that keep it, fresh connections for the ones that end it, and a ledger of
// the orders it got accepted. It is used by one thread at a time.
class Worker {
 public:
  // owner picks the range of order numbers (below 500); seed the random mix.
  Worker(int owner, uint16_t port, uint64_t seed);

  // Sends the mix at plan's pace until plan says stop.
  void RunMix(const MixPlan& plan);
  // Polls every accepted order not yet seen final until it is, or deadline.
  void Settle(Clock::time_point deadline);
  // Sends orders and polls at the given pace while the service drains: ends
  // when the service stops taking connections, or at deadline (a failure).
  void RunUntilRefused(double requestsPerSecond, Clock::time_point deadline);
  void CloseConnection() { conn_.Close(); }

  const Tally& tally() const { return tally_; }
  const std::vector<AcceptedOrder>& ledger() const { return ledger_; }

 private:
  // One exchange on the keep-alive connection; false (failure recorded) when
  // no whole response came back.
  bool exchange(Kind k, const std::string& request, Response& resp);
  // Checks an error answer: status, the two error headers, message + newline.
  void expectError(Kind k, const Response& resp, int status, std::string_view message,
                   bool prefixOnly = false);

  void sendOrder();
  void pollKnown();
  void pollUnknown();
  void badJson();
  void emptyBody();
  void wrongType();
  void invalidNumber();
  void duplicate();
  void ruleAgain();
  void badRule();
  void noRoute();
  void garbage();
  void truncated();
  void vanish();
  // Polls one accepted order and records what it showed; false on no answer.
  bool poll(AcceptedOrder& o, Kind k);

  uint16_t port_;
  std::mt19937_64 rng_;
  OrderNumbers numbers_;
  Connection conn_;
  Tally tally_;
  std::vector<AcceptedOrder> ledger_;
  bool draining_ = false;  // answers may close the connection; a close is no failure
  bool refused_ = false;
};

}  // namespace accrual::soak
