#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace accrual::admin {

// Readiness tells a load balancer whether to send this instance traffic: not
// before the main listener is open, not once a drain has begun (so that the
// instance is taken out of rotation before the drain closes anything), and
// not while the database is in trouble. Safe for concurrent use.
class Readiness {
 public:
  // troubled, when given, says whether the database is unavailable now; it is
  // asked on every check and must be cheap and safe from any thread. Set
  // before the admin listener opens.
  void WatchDatabase(std::function<bool()> troubled) { troubled_ = std::move(troubled); }

  // The main listener is open and its loops run.
  void Serving() { state_.store(kServing, std::memory_order_release); }
  // A stop was asked for: from now on the instance only finishes what it has.
  void Draining() { state_.store(kDraining, std::memory_order_release); }

  // Empty when ready, else why not, in a few words.
  std::string NotReady() const;

 private:
  enum State : int { kStarting, kServing, kDraining };
  std::atomic<int> state_{kStarting};
  std::function<bool()> troubled_;
};

}  // namespace accrual::admin
