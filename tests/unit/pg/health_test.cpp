#include "internal/pkg/pg/health.h"

#include <gtest/gtest.h>

#include "tests/unit/pg/log_capture.h"

namespace accrual::pg {
namespace {

constexpr const char* kDown = "database unavailable";
constexpr const char* kBack = "database available again";

// An outage shows as one warning when it starts and one when it ends, however
// many connections fail during it, and connections left over from it that
// fail later start no new one.
TEST(Health, LogsEachEpisodeOnce) {
  pgtest::LogCapture log;
  Health h;
  const errs::Error refused = errs::Error::New("connection refused");

  const std::uint64_t before = h.Mark();
  EXPECT_FALSE(h.Troubled());
  h.Connected();  // nothing to end
  h.Failed(before, refused);
  h.Failed(before, refused);    // another connection of the same outage
  h.Failed(h.Mark(), refused);  // an attempt to reconnect during it
  EXPECT_TRUE(h.Troubled());
  EXPECT_EQ(log.Count(kDown), 1);
  EXPECT_NE(log.Text().find("connection refused"), std::string::npos);

  h.Connected();
  h.Connected();
  EXPECT_FALSE(h.Troubled());
  EXPECT_EQ(log.Count(kBack), 1);

  // A pooled connection idle since before the outage finds out only now.
  h.Failed(before, refused);
  EXPECT_FALSE(h.Troubled());
  EXPECT_EQ(log.Count(kDown), 1);

  // A connection opened after the recovery failing is a new outage.
  h.Failed(h.Mark(), refused);
  EXPECT_TRUE(h.Troubled());
  EXPECT_EQ(log.Count(kDown), 2);
}

}  // namespace
}  // namespace accrual::pg
