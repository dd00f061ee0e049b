/*
 * Checks the reason Readiness gives for not being ready, where an empty string means ready. Each
 * row builds a fresh object, attaches a database probe if asked, moves it to the wanted step and
 * compares the answer.
 */
#include "internal/admin/readiness.h"

#include <gtest/gtest.h>

namespace accrual::admin {
namespace {

TEST(Readiness, ReasonByStateAndDatabase) {
  enum class Step { kNone, kServing, kDraining };
  struct Case {
    Step step;
    bool database;  // whether one is watched
    bool troubled;
    std::string want;
  };
  const Case cases[] = {
      {Step::kNone, false, false, "starting"},
      {Step::kServing, false, false, ""},
      {Step::kServing, true, false, ""},
      {Step::kServing, true, true, "database unavailable"},
      {Step::kDraining, true, false, "draining"},
      // Draining says more to an operator than the database's trouble does.
      {Step::kDraining, true, true, "draining"},
      {Step::kNone, true, true, "starting"},
  };
  for (const Case& c : cases) {
    Readiness r;
    // The probe refers to this local, which lives until the row's check is done.
    bool troubled = c.troubled;
    if (c.database) r.WatchDatabase([&troubled] { return troubled; });
    // Draining is reached by way of Serving, so a kDraining row makes both calls and a kNone row
    // makes neither.
    if (c.step != Step::kNone) r.Serving();
    if (c.step == Step::kDraining) r.Draining();
    EXPECT_EQ(r.NotReady(), c.want) << static_cast<int>(c.step) << c.database << c.troubled;
  }
}

}  // namespace
}  // namespace accrual::admin
