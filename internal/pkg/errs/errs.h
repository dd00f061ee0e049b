#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace accrual::errs {

// Error is the outcome of an operation that can fail: empty on success, else a
// message and, optionally, the error it wraps. A wrapped error stays
// identifiable through any depth of wrapping (see Is). Copies are cheap and
// share one immutable state.
class Error {
 public:
  // Success.
  Error() = default;

  // A plain error carrying message.
  static Error New(std::string message);

  // An error whose message is prefix followed by inner's message, wrapping
  // inner ("match already registered: " around ErrDuplicate).
  static Error Wrap(std::string_view prefix, const Error& inner);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The message; empty on success.
  const std::string& message() const;

  // True when this error is target or wraps it, at any depth. Identity, not
  // message text, decides: two errors made by New with one text differ.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> wrapped;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Result is a value or the error that prevented it.
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace accrual::errs
