#include "internal/store/accruals/inmemory/builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace accrual::accruals::inmemory {
namespace {

std::shared_ptr<const accruals::Mechanic> Rule(std::string match) {
  return std::make_shared<const accruals::Mechanic>(accruals::Mechanic{std::move(match), 1, "pt"});
}

// A source whose index stays as it was made, with a given number of rebuilds
// due in each tier; each publication takes one off and is logged, S for the
// short-text tier and L for the long. Publications can be held at a gate, to
// catch the builder in the middle of one.
class CountingSource : public Builder::Source {
 public:
  CountingSource() {
    auto index = std::make_shared<Snapshot>();
    index->shortTexts.pending = index->shortTexts.pending.Grown(Rule("kettle")).Grown(Rule("tea"));
    index->longTexts.pending = index->longTexts.pending.Grown(Rule(std::string(300, 'l')));
    index_ = std::move(index);
  }

  std::shared_ptr<const Snapshot> Latest() const override {
    ++calls;
    return index_;
  }
  std::optional<LevelPolicy::Rebuild> DueIn(const Snapshot& base, bool isLong) const override {
    ++calls;
    if (due[isLong].load() == 0) return std::nullopt;
    const PendingRules& pending = isLong ? base.longTexts.pending : base.shortTexts.pending;
    return LevelPolicy::Rebuild{0, pending.size()};
  }
  void Publish(LevelPolicy::Rebuild, std::shared_ptr<const Matcher> level) override {
    published('S', level->rules().size(), false);
  }
  void Publish(LevelPolicy::Rebuild, std::shared_ptr<const LongMatcher> level) override {
    published('L', level->rules().size(), true);
  }
  bool RegistrationsWaiting() const override { return false; }

  // Holds publications at the gate until Open.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until a publication has reached the gate.
  void WaitAtGate() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return atGate_; });
  }

  std::atomic<int> due[2] = {0, 0};  // short texts', long texts'
  mutable std::atomic<int> calls{0};
  std::string log;  // written by the builder, read once it is idle or stopped
  std::vector<std::size_t> levelSizes;

 private:
  void published(char tier, std::size_t rules, bool isLong) {
    ++calls;
    {
      std::unique_lock lock(mu_);
      atGate_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    log += tier;
    levelSizes.push_back(rules);
    --due[isLong];
  }

  std::shared_ptr<const Snapshot> index_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool atGate_ = false;
};

// WaitForRebuilds is what tests and benchmarks rely on to see the index
// settled: it must not return while anything is due, and the results must be
// visible to its caller. Both tiers get a turn in each pass, so a stream of
// short-text rebuilds cannot hold up the long-text ones.
TEST(Builder, WaitForRebuildsReturnsOnceNothingIsDueTakingTheTiersInTurn) {
  CountingSource source;
  Builder builder(source);
  source.due[0] = 3;
  source.due[1] = 2;
  builder.WaitForRebuilds();
  EXPECT_EQ(source.log, "SLSLS");
  // Each level holds what the plan took: both short rules, or the long one.
  EXPECT_EQ(source.levelSizes, (std::vector<std::size_t>{2, 1, 2, 1, 2}));
  EXPECT_EQ(builder.Merges()->Read().count(), 5u);

  // Woken again, it goes back to work.
  source.due[1] = 1;
  builder.Wake();
  builder.WaitForRebuilds();
  EXPECT_EQ(source.log, "SLSLSL");
}

// Stop ends the thread after the rebuild in progress, not after every one
// due, lets go a caller waiting for rebuilds, and leaves the source alone
// from then on, so that the store may go as soon as Stop returns.
TEST(Builder, StopWaitsForTheRebuildInProgressOnly) {
  CountingSource source;
  Builder builder(source);
  source.due[0] = 5;
  source.Hold();
  builder.Wake();
  source.WaitAtGate();

  std::thread waiter([&] { builder.WaitForRebuilds(); });
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    builder.Stop();
    stopped = true;
  });
  // The builder is held in a publication, so the waiter returns only once
  // Stop has begun; Stop itself must still be waiting.
  waiter.join();
  EXPECT_FALSE(stopped.load()) << "Stop returned during a rebuild";
  source.Open();
  stopper.join();
  EXPECT_EQ(source.log, "S");

  const int calls = source.calls.load();
  builder.Wake();
  builder.WaitForRebuilds();
  builder.Stop();
  EXPECT_EQ(source.calls.load(), calls);
}

}  // namespace
}  // namespace accrual::accruals::inmemory
