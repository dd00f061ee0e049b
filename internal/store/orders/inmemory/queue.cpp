#include "internal/store/orders/inmemory/queue.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace accrual::orders::inmemory {

namespace {

// How long the calculator dozes after emptying the queue.
constexpr auto kDoze = std::chrono::milliseconds(1);

}  // namespace

void OrderQueue::complete(Waiter w) {
  boost::asio::any_io_executor ex = std::move(w.work);
  boost::asio::post(ex, std::move(w.done));
}

std::size_t OrderQueue::Footprint(const models::Order& o) {
  // Counted from sizes, not capacities, so that a copy of an order weighs
  // what the order did when it was counted in. A text short enough to sit
  // inside its string takes nothing beyond it.
  auto beyond = [](const std::string& s) { return s.size() > 15 ? s.size() + 1 : 0; };
  std::size_t bytes =
      sizeof(models::Order) + beyond(o.Order) + o.Goods.size() * sizeof(models::OrderGood);
  for (const models::OrderGood& g : o.Goods) bytes += beyond(g.Description);
  return bytes;
}

bool OrderQueue::fullLocked(std::size_t bytes) const {
  const std::size_t held = held_ - started_.load();
  if (held >= capacity_) return true;
  const std::size_t heldBytes = heldBytes_ - startedBytes_.load();
  return held > 0 && heldBytes + bytes > byteCapacity_;
}

void OrderQueue::holdLocked(std::size_t bytes) {
  ++held_;
  heldBytes_ += bytes;
}

bool OrderQueue::wakeLocked() {
  const bool wake = sleeping_ || (dozing_ && items_.size() >= capacity_ / 4);
  if (wake) sleeping_ = dozing_ = false;
  return wake;
}

bool OrderQueue::TryPush(models::Order& o) {
  const std::size_t bytes = Footprint(o);
  bool wake;
  {
    locks::MutexLock lock(&mu_);
    if (!waiters_.empty() || fullLocked(bytes)) return false;
    items_.push_back(std::move(o));
    queuedAt_.push_back(Clock::now());
    holdLocked(bytes);
    wake = wakeLocked();
  }
  if (wake) nonEmpty_.Signal();
  return true;
}

void OrderQueue::push(models::Order o, Waiter w) {
  const std::size_t bytes = Footprint(o);
  bool wake;
  {
    locks::MutexLock lock(&mu_);
    if (!waiters_.empty() || fullLocked(bytes)) {
      // Says so before looking again, so that an order started meanwhile
      // either shows here or makes its Started come in to let us in.
      crowded_.store(true);
      if (!waiters_.empty() || fullLocked(bytes)) {
        w.order = std::move(o);
        w.bytes = bytes;
        waiters_.push_back(std::move(w));
        return;
      }
    }
    items_.push_back(std::move(o));
    queuedAt_.push_back(Clock::now());
    holdLocked(bytes);
    wake = wakeLocked();
  }
  if (wake) nonEmpty_.Signal();
  complete(std::move(w));
}

std::vector<OrderQueue::Waiter> OrderQueue::admitLocked() {
  held_ -= started_.exchange(0);
  heldBytes_ -= startedBytes_.exchange(0);
  std::vector<Waiter> admitted;
  while (!waiters_.empty() && !fullLocked(waiters_.front().bytes)) {
    items_.push_back(std::move(waiters_.front().order));
    queuedAt_.push_back(Clock::now());
    holdLocked(waiters_.front().bytes);
    admitted.push_back(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  if (waiters_.empty()) crowded_.store(false);
  return admitted;
}

bool OrderQueue::PopBatch(const context::Context& ctx, std::size_t max,
                          std::vector<models::Order>& out,
                          std::optional<Clock::time_point> deadline,
                          std::vector<Clock::time_point>* since) {
  std::vector<Waiter> admitted;
  bool took = false;
  {
    locks::MutexLock lock(&mu_);
    admitted = admitLocked();
    if (!ctx.Cancelled() && items_.empty() && std::exchange(took_, false)) {
      dozing_ = true;
      auto until = Clock::now() + kDoze;
      if (deadline) until = std::min(until, *deadline);
      while (!ctx.Cancelled() && items_.empty() && nonEmpty_.WaitUntil(&mu_, until)) {
      }
      dozing_ = false;
    }
    while (!ctx.Cancelled() && items_.empty()) {
      sleeping_ = true;
      if (!deadline) {
        nonEmpty_.Wait(&mu_);
      } else if (!nonEmpty_.WaitUntil(&mu_, *deadline)) {
        break;
      }
    }
    sleeping_ = false;
    if (!ctx.Cancelled()) {
      for (std::size_t n = 0; n < max && !items_.empty(); ++n) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
        if (since) since->push_back(queuedAt_.front());
        queuedAt_.pop_front();
        took = true;
      }
    }
    took_ = took;
  }
  for (Waiter& w : admitted) complete(std::move(w));
  return took;
}

void OrderQueue::Started(const models::Order& o) {
  // Counted before the place, so that whoever sees the place freed sees its
  // bytes freed too.
  startedBytes_.fetch_add(Footprint(o));
  started_.fetch_add(1);
  // Without producers waiting, the place is free for the next push already.
  if (!crowded_.load()) return;
  std::vector<Waiter> admitted;
  {
    locks::MutexLock lock(&mu_);
    admitted = admitLocked();
  }
  for (Waiter& w : admitted) complete(std::move(w));
}

void OrderQueue::Unpop(std::vector<models::Order> orders) {
  locks::MutexLock lock(&mu_);
  for (auto it = orders.rbegin(); it != orders.rend(); ++it) {
    items_.push_front(std::move(*it));
    queuedAt_.push_front(Clock::time_point{});
  }
}

std::size_t OrderQueue::Queued() {
  locks::MutexLock lock(&mu_);
  return items_.size();
}

void OrderQueue::Wake() {
  locks::MutexLock lock(&mu_);
  nonEmpty_.SignalAll();
}

}  // namespace accrual::orders::inmemory
