/*
 * Checks which reward rules Mechanic::Valid accepts and what message it gives for the others, then
 * how the duplicate sentinel is told apart from other errors. A table drives the first test: rows
 * that break two conditions at once pin the order in which match, reward and type are examined.
 * The second test shows that Is sees through wrapping and goes by identity, not by text.
 */
#include "internal/store/accruals/models.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/store/accruals/errors.h"

namespace accrual::accruals {
namespace {

struct ValidCase {
  const char* name;
  Mechanic rule;
  std::string want;  // empty: the rule is valid
};

TEST(MechanicValid, ChecksInOrderAndReportsTheFirstFailure) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The ceiling applies to percent rules only: 100.5 fails with "%" and passes with "pt", while
  // exactly 100 passes with "%".
  const ValidCase cases[] = {
      {"percent rule", {"kettle", 10, "%"}, ""},
      {"points rule", {"kettle", 10, "pt"}, ""},
      {"type PT is not pt", {"kettle", 10, "PT"}, "bad mechanic reward type"},
      {"type percent is not %", {"kettle", 10, "percent"}, "bad mechanic reward type"},
      {"empty type", {"kettle", 10, ""}, "bad mechanic reward type"},
      {"type with a space", {"kettle", 10, "% "}, "bad mechanic reward type"},
      {"empty match wins over a negative reward", {"", -5, "%"}, "bad mechanic match"},
      {"empty match wins over a bad type", {"", 10, "x"}, "bad mechanic match"},
      {"percent above 100", {"kettle", 100.5f, "%"}, "reward cannot exceed 100%"},
      {"points above 100", {"kettle", 100.5f, "pt"}, ""},
      {"percent of exactly 100", {"kettle", 100, "%"}, ""},
      {"zero reward", {"kettle", 0, "%"}, "bad mechanic reward"},
      {"negative zero reward", {"kettle", -0.0f, "pt"}, "bad mechanic reward"},
      {"negative reward wins over a bad type", {"kettle", -1, "x"}, "bad mechanic reward"},
      {"smallest positive reward", {"kettle", std::numeric_limits<float>::denorm_min(), "pt"}, ""},
      // NaN compares false with everything; it must not pass as a valid reward.
      {"NaN reward", {"kettle", nan, "%"}, "bad mechanic reward"},
      {"NaN points reward", {"kettle", nan, "pt"}, "bad mechanic reward"},
  };
  for (const ValidCase& c : cases) {
    // All rows share the lines below, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    errs::Error err = c.rule.Valid();
    EXPECT_EQ(err.message(), c.want);
    // An empty want demands an ok error with an empty message; any other want demands a failure
    // with exactly that text.
    EXPECT_EQ(err.ok(), c.want.empty());
    // The reasons are plain errors, never the duplicate sentinel.
    EXPECT_FALSE(err.Is(ErrDuplicate));
  }
}

TEST(ErrDuplicate, IsRecognisedThroughWrapping) {
  EXPECT_EQ(ErrDuplicate.message(), "duplicate");
  errs::Error wrapped = errs::Error::Wrap("match already registered: ", ErrDuplicate);
  EXPECT_TRUE(wrapped.Is(ErrDuplicate));
  // An equal message does not make a separately created error the sentinel.
  EXPECT_FALSE(errs::Error::New("duplicate").Is(ErrDuplicate));
}

}  // namespace
}  // namespace accrual::accruals
