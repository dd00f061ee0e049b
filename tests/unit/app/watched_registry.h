#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "internal/store/orders/inmemory/registry.h"

namespace accrual::apptest {

// A registry that passes everything on to an in-memory one and tells waiting
// tests about each step, so that they wait for events instead of sleeping.
class WatchedRegistry : public orders::Registry {
 public:
  boost::asio::awaitable<errs::Error> Register(models::Order o) override;
  boost::asio::awaitable<errs::Result<std::optional<models::Accrual>>> Lookup(
      std::string_view number) override;
  bool TakeBatch(const context::Context& ctx, std::vector<orders::Claim>& batch) override;
  void Begin(const orders::Claim& c) override;
  errs::Error Finish(const orders::Claim& c, const models::Accrual& acc) override;
  void HandBack(orders::Claim c, std::chrono::steady_clock::duration after) override;
  void Release(std::vector<orders::Claim> untouched) override;
  void Wake() override;
  std::size_t Waiting() override { return inner_.Waiting(); }

  // The status recorded under number, or "absent".
  std::string StatusOf(std::string_view number) const;
  std::optional<models::Accrual> Find(std::string_view number) const { return inner_.Find(number); }

  // Waits until done() holds, checking it after every step of the registry.
  // False when it still does not after a minute: the test then fails instead
  // of hanging.
  bool WaitUntil(const std::function<bool()>& done);
  bool WaitForStatus(std::string_view number, std::string_view status);

  // Waits until the calculator has asked for a batch n times; false as WaitUntil.
  bool WaitForBatchesAsked(int n);

 private:
  void stepped(const std::function<void()>& record = {});

  orders::inmemory::Registry inner_;
  mutable std::mutex mu_;
  std::condition_variable stepped_;
  int batchesAsked_ = 0;  // guarded by mu_
};

}  // namespace accrual::apptest
