#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

#include "internal/pkg/locks/mutex.h"

namespace accrual::groupqueue {

// GroupQueue hands what producers put in to one consumer in groups: whatever
// waits when the consumer asks, oldest first, so that one piece of work (a
// commit, say) serves everyone who arrived while the last one ran. Safe for
// any number of producers and one consumer.
template <typename T>
class GroupQueue {
 public:
  // Keeps item until the consumer takes it.
  void Push(T item) {
    {
      locks::MutexLock lock(&mu_);
      items_.push_back(std::move(item));
    }
    ready_.Signal();
  }

  // Replaces group with the items waiting, waiting while there is none: at
  // most maxCount, and no more once their sizes (sizeOf(item)) reach
  // maxSize. False, with group empty, once Close was called and every item
  // has been taken.
  template <typename SizeOf>
  bool Take(std::vector<T>& group, std::size_t maxCount, std::size_t maxSize, SizeOf sizeOf) {
    group.clear();
    locks::MutexLock lock(&mu_);
    while (!closed_ && items_.empty()) ready_.Wait(&mu_);
    std::size_t size = 0;
    while (!items_.empty() && group.size() < maxCount && size < maxSize) {
      size += sizeOf(items_.front());
      group.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return !group.empty();
  }

  // Lets Take return false once everything is taken.
  void Close() {
    {
      locks::MutexLock lock(&mu_);
      closed_ = true;
    }
    ready_.SignalAll();
  }

 private:
  locks::Mutex mu_;
  locks::CondVar ready_;  // waited on under mu_
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace accrual::groupqueue
