#include "internal/pkg/context/context.h"

#include <atomic>
#include <vector>

#include "internal/pkg/locks/mutex.h"

namespace accrual::context {

struct Context::State {
  std::atomic<bool> cancelled{false};
  locks::Mutex mu;  // also held for the transition to cancelled
  // A request mostly has one callback at most: kept here, it needs no list.
  std::function<void()> first GUARDED_BY(mu);
  std::vector<std::function<void()>> more GUARDED_BY(mu);
};

Context::Context() : state_(std::make_shared<State>()) {}

void Context::Cancel() const {
  std::function<void()> first;
  std::vector<std::function<void()>> more;
  {
    locks::MutexLock lock(&state_->mu);
    if (state_->cancelled.exchange(true)) return;
    first.swap(state_->first);
    more.swap(state_->more);
  }
  if (first) first();
  for (auto& fn : more) fn();
}

bool Context::Cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

void Context::OnCancel(std::function<void()> fn) const {
  {
    locks::MutexLock lock(&state_->mu);
    if (!state_->cancelled.load()) {
      if (!state_->first) {
        state_->first = std::move(fn);
      } else {
        state_->more.push_back(std::move(fn));
      }
      return;
    }
  }
  fn();
}

}  // namespace accrual::context
