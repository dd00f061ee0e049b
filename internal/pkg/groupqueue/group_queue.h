#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace groupqueue {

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
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // Replaces group with the items waiting, waiting while there is none: at
  // most maxCount, and no more once their sizes (sizeOf(item)) reach
  // maxSize. False, with group empty, once Close was called and every item
  // has been taken.
  template <typename SizeOf>
  bool Take(std::vector<T>& group, std::size_t maxCount, std::size_t maxSize, SizeOf sizeOf) {
    group.clear();
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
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
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace groupqueue
