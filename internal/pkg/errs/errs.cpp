/*
 * Links each error to the one it wraps through shared, immutable nodes, so that Is can follow the
 * chain by address.
 */
#include "internal/pkg/errs/errs.h"

namespace accrual::errs {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& inner) {
  std::string message(prefix);
  message += inner.message();
  return Error(std::make_shared<const Node>(Node{std::move(message), inner.node_}));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

bool Error::Is(const Error& target) const {
  // A success target matches only success; the loop below could never match a null node.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->wrapped.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace accrual::errs
