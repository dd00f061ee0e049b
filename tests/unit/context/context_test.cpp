#include "internal/pkg/context/context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace accrual::context {
namespace {

// However many callbacks wait, a cancellation runs each once, in the order
// they were given, on the cancelling thread; a second cancellation runs
// none, and a callback given afterwards runs at once on its giver's thread.
TEST(Context, CancelRunsEachCallbackOnceInOrder) {
  for (int waiting : {0, 1, 2, 5}) {
    SCOPED_TRACE(waiting);
    Context ctx;
    std::vector<int> ran;
    std::vector<std::thread::id> on;
    for (int i = 0; i < waiting; ++i) {
      ctx.OnCancel([&ran, &on, i] {
        ran.push_back(i);
        on.push_back(std::this_thread::get_id());
      });
    }
    EXPECT_FALSE(ctx.Cancelled());
    EXPECT_TRUE(ran.empty());

    const Context copy = ctx;  // copies share the signal
    std::thread canceller([copy] { copy.Cancel(); });
    const std::thread::id cancelling = canceller.get_id();
    canceller.join();
    EXPECT_TRUE(ctx.Cancelled());
    std::vector<int> expected;
    for (int i = 0; i < waiting; ++i) expected.push_back(i);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(on, std::vector<std::thread::id>(waiting, cancelling));

    ctx.Cancel();
    EXPECT_EQ(ran, expected);
    const auto giver = std::this_thread::get_id();
    bool late = false;
    ctx.OnCancel([&late, giver] { late = std::this_thread::get_id() == giver; });
    EXPECT_TRUE(late);
  }
}

}  // namespace
}  // namespace accrual::context
