#pragma once

#include <functional>
#include <memory>

namespace accrual::context {

// Context carries one cancellation signal from the code that owns some work to
// the work itself. Copies share the signal: cancelling any copy cancels all.
// Safe for use from any thread.
class Context {
 public:
  // A fresh context, not cancelled.
  Context();

  // Cancels the context; only the first call has an effect.
  void Cancel() const;

  bool Cancelled() const;

  // Runs fn once the context is cancelled: on the cancelling thread, or at once
  // on the calling thread when it already is.
  void OnCancel(std::function<void()> fn) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace accrual::context
