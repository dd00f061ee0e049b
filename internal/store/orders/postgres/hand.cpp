/*
 * Keeps orders and promised room under one mutex: Reserve counts room before an insert, Deliver
 * settles it afterwards, and Take drains from the front.
 */
#include "internal/store/orders/postgres/hand.h"

#include <utility>

namespace accrual::orders::postgres {

bool Hand::Reserve(std::size_t count) {
  locks::MutexLock lock(&mu_);
  // With most_ 10, 6 held and 3 reserved, a count of 2 is refused whole.
  if (!open_ || orders_.size() + reserved_ + count > most_) return false;
  reserved_ += count;
  return true;
}

std::vector<Claim> Hand::Deliver(std::vector<Claim> inserted, std::size_t reserved) {
  locks::MutexLock lock(&mu_);
  // Comes before the open check: room reserved must be returned even when Close ran meanwhile.
  reserved_ -= reserved;
  if (!open_) return inserted;
  for (Claim& c : inserted) orders_.push_back(std::move(c));
  return {};
}

void Hand::Open() {
  locks::MutexLock lock(&mu_);
  open_ = true;
}

std::vector<std::int64_t> Hand::Close() {
  std::vector<std::int64_t> ids;
  locks::MutexLock lock(&mu_);
  // reserved_ stays: inserts in flight still give theirs back through Deliver.
  open_ = false;
  for (const Claim& c : orders_) ids.push_back(c.id);
  orders_.clear();
  return ids;
}

void Hand::Take(std::vector<Claim>& batch, std::size_t most) {
  locks::MutexLock lock(&mu_);
  while (!orders_.empty() && batch.size() < most) {
    batch.push_back(std::move(orders_.front()));
    orders_.pop_front();
  }
}

std::vector<std::int64_t> Hand::Ids() {
  std::vector<std::int64_t> ids;
  locks::MutexLock lock(&mu_);
  for (const Claim& c : orders_) ids.push_back(c.id);
  return ids;
}

std::size_t Hand::Size() {
  locks::MutexLock lock(&mu_);
  return orders_.size();
}

}  // namespace accrual::orders::postgres
