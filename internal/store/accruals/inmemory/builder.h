#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "internal/pkg/locks/mutex.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/store/accruals/inmemory/index.h"
#include "internal/store/accruals/inmemory/level_policy.h"

namespace accrual::accruals::inmemory {

// Builder merges a rule index in the background, on a thread of its own, so
// that no request's thread ever makes a rebuild. Woken when rebuilds may be
// due, it asks its Source for the index as published and for the rebuild due
// in each tier, builds every new level outside all locks, and hands each one
// back for the source to publish, until none is due. Its thread runs from
// construction until Stop, which the destructor calls if nobody has. Wake and
// WaitForRebuilds are safe from any thread.
class Builder {
 public:
  // What the builder works on, and where its levels go. Called on the
  // builder's thread alone, never with the builder's lock held; nothing here
  // may wait for the builder.
  class Source {
   public:
    // The index as look-ups read it now, which the next rebuilds start from.
    virtual std::shared_ptr<const Snapshot> Latest() const = 0;
    // The rebuild due in base's index of long texts or short ones, or none.
    virtual std::optional<LevelPolicy::Rebuild> DueIn(const Snapshot& base, bool isLong) const = 0;
    // Publishes level in place of what plan took from the short-text index,
    // or from the long-text one. Levels change nowhere else, so a plan made
    // from Latest() still holds however many rules were registered since.
    virtual void Publish(LevelPolicy::Rebuild plan, std::shared_ptr<const Matcher> level) = 0;
    virtual void Publish(LevelPolicy::Rebuild plan, std::shared_ptr<const LongMatcher> level) = 0;
    // Whether registrations are held up until the builder takes pending
    // rules: while they are, the builder takes its full share of a core.
    virtual bool RegistrationsWaiting() const = 0;

   protected:
    ~Source() = default;
  };

  // Starts the thread; source must outlive it.
  explicit Builder(Source& source);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Ends the thread, waiting for a rebuild in progress, and lets go anyone in
  // WaitForRebuilds. Nothing is asked of the source once it returns. Not from
  // the source's calls, nor from two threads at once.
  void Stop() EXCLUDES(mu_);

  // Asks the builder to look for due rebuilds. Cheap while a wish stands:
  // whatever the caller changed in the index before this is seen by the
  // builder's next look.
  void Wake() EXCLUDES(mu_);

  // Waits until the builder has made every rebuild due by now, or has
  // stopped.
  void WaitForRebuilds() EXCLUDES(mu_);

  // Each rebuild's time to build its level.
  const metrics::Histogram* Merges() const { return &merges_; }

 private:
  // Waits to be woken, then rebuilds until nothing is due.
  void run() EXCLUDES(mu_);
  // Makes one due rebuild of either index; false when none was due.
  bool rebuildOnce() EXCLUDES(mu_);
  // Builds and publishes the rebuild due in one tier of base; false when
  // none was due.
  template <class Automaton>
  bool rebuildTier(const Snapshot& base, const Tier<Automaton>& tier, bool isLong) EXCLUDES(mu_);

  Source& source_;

  // Guards the flags and is held only to set or test them, never while the
  // source is called. wanted_ is set only under mu_, but Wake may read it
  // without: a wish still standing covers that caller's change.
  locks::Mutex mu_;
  locks::CondVar wake_;  // for the builder thread
  locks::CondVar idle_;  // for WaitForRebuilds
  std::atomic<bool> wanted_{false};
  bool rebuilding_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;

  metrics::Histogram merges_{metrics::kSecondsBuckets};
  std::thread thread_;  // last: it starts once everything above is ready
};

}  // namespace accrual::accruals::inmemory
