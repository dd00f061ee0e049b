#include "internal/pkg/context/context.h"

#include <atomic>
#include <vector>

#include "internal/pkg/locks/mutex.h"

namespace accrual::context {

struct Context::State {
  std::atomic<bool> cancelled{false};
  locks::Mutex mu;  // also held for the transition to cancelled
  std::vector<std::function<void()>> callbacks GUARDED_BY(mu);
};

Context::Context() : state_(std::make_shared<State>()) {}

void Context::Cancel() const {
  std::vector<std::function<void()>> callbacks;
  {
    locks::MutexLock lock(&state_->mu);
    if (state_->cancelled.exchange(true)) return;
    callbacks.swap(state_->callbacks);
  }
  for (auto& fn : callbacks) fn();
}

bool Context::Cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

void Context::OnCancel(std::function<void()> fn) const {
  {
    locks::MutexLock lock(&state_->mu);
    if (!state_->cancelled.load()) {
      state_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace accrual::context
