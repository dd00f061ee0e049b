#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "cmd/accrual/app/app.h"
#include "cmd/accrual/app/errors.h"
#include "tests/unit/app/fake_store.h"

namespace {

namespace asio = boost::asio;
using apptest::validNumber;
using namespace std::chrono_literals;

errs::Error registerOrder(app::Instance& a, models::Order o) {
  asio::io_context io;
  auto result = asio::co_spawn(io, a.newAccrual(std::move(o)), asio::use_future);
  io.run();
  return result.get();
}

std::string statusOf(const app::Instance& a, const std::string& number) {
  auto acc = a.lookupAccrual(number);
  return acc ? acc->Status : "absent";
}

// Polls until the order reaches status, or gives up after a few seconds.
bool waitForStatus(const app::Instance& a, const std::string& number, std::string_view status) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (statusOf(a, number) == status) return true;
  }
  return false;
}

// Runs the calculator on a thread of its own until the test cancels it.
class CalculatorThread {
 public:
  explicit CalculatorThread(app::Instance& a) : thread_([this, &a] { a.NewCalculator(ctx_); }) {}
  ~CalculatorThread() { Stop(); }
  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  context::Context ctx_;
  std::thread thread_;
};

// A gate that look-ups wait at until the test opens it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void WaitForArrival() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return arrived_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

TEST(Registry, NumberRegistersOnceAndIsQueuedOnce) {
  auto store = std::make_shared<apptest::FakeStore>();
  store->Add("tv", 5, "pt");
  auto a = app::NewInstance(store);

  EXPECT_FALSE(registerOrder(*a, {"18", {{"tv", 1}}}));
  EXPECT_EQ(statusOf(*a, "18"), "REGISTERED");
  errs::Error again = registerOrder(*a, {"18", {{"tv", 1}}});
  EXPECT_TRUE(again.Is(app::ErrConflict));
  EXPECT_EQ(again.message(), "order already registered: conflict");

  CalculatorThread calc(*a);
  ASSERT_TRUE(waitForStatus(*a, "18", "PROCESSED"));
  calc.Stop();
  EXPECT_EQ(store->matches, 1);
  EXPECT_EQ(a->lookupAccrual("18")->Accrual, 5);
}

TEST(Registry, KeysAreTheNumbersAsReceived) {
  auto a = app::NewInstance(std::make_shared<apptest::FakeStore>());
  EXPECT_FALSE(registerOrder(*a, {"0018", {}}));
  EXPECT_FALSE(registerOrder(*a, {"18", {}}));
  EXPECT_FALSE(registerOrder(*a, {"+18", {}}));
  EXPECT_FALSE(a->lookupAccrual("%31%38"));
}

TEST(Registry, FullQueueMakesTheNextRegistrationWait) {
  auto a = app::NewInstance(std::make_shared<apptest::FakeStore>());
  asio::io_context io;
  std::atomic<int> done = 0;
  for (int k = 1; k <= int(app::kCalcQueueSize) + 1; ++k) {
    asio::co_spawn(
        io,
        [&, k]() -> asio::awaitable<void> {
          models::Order o{validNumber(k), {}};
          errs::Error err = co_await a->newAccrual(std::move(o));
          EXPECT_FALSE(err);
          ++done;
        },
        asio::detached);
  }
  while (io.poll() > 0) {
  }
  EXPECT_EQ(done, int(app::kCalcQueueSize));
  const std::string last = validNumber(app::kCalcQueueSize + 1);
  EXPECT_EQ(statusOf(*a, last), "REGISTERED");  // recorded, waiting for room

  CalculatorThread calc(*a);
  io.run();  // returns once the last registration found room
  EXPECT_EQ(done, int(app::kCalcQueueSize) + 1);
  EXPECT_TRUE(waitForStatus(*a, last, "PROCESSED"));
}

TEST(Registry, RegistrationWaitingForRoomIgnoresCancellation) {
  auto a = app::NewInstance(std::make_shared<apptest::FakeStore>());
  for (int k = 1; k <= int(app::kCalcQueueSize); ++k) {
    ASSERT_FALSE(registerOrder(*a, {validNumber(k), {}}));
  }
  const std::string last = validNumber(app::kCalcQueueSize + 1);
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool done = false;
  asio::co_spawn(
      io, a->newAccrual({last, {}}),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, errs::Error err) {
        EXPECT_FALSE(e);
        EXPECT_FALSE(err);
        done = true;
      }));
  io.poll();
  cancel.emit(asio::cancellation_type::all);  // as if its client had gone
  io.poll();
  EXPECT_FALSE(done);
  EXPECT_EQ(statusOf(*a, last), "REGISTERED");

  CalculatorThread calc(*a);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(waitForStatus(*a, last, "PROCESSED"));  // it did reach the queue
}

TEST(Calculator, NumberFailingTheCheckBecomesInvalid) {
  auto a = app::NewInstance(std::make_shared<apptest::FakeStore>());
  ASSERT_FALSE(registerOrder(*a, {"17", {}}));
  CalculatorThread calc(*a);
  EXPECT_TRUE(waitForStatus(*a, "17", "INVALID"));
}

TEST(Calculator, CancellationFinishesTheOrderInHandAndLeavesTheQueue) {
  auto store = std::make_shared<apptest::FakeStore>();
  store->Add("tv", 7, "pt");
  Gate gate;
  store->beforeMatch = [&] {
    gate.Arrive();
    return errs::Error{};
  };
  auto a = app::NewInstance(store);
  ASSERT_FALSE(registerOrder(*a, {"18", {{"tv", 1}}}));
  ASSERT_FALSE(registerOrder(*a, {"26", {{"tv", 1}}}));

  context::Context ctx;
  std::thread calc([&] { a->NewCalculator(ctx); });
  gate.WaitForArrival();  // "18" is in hand
  EXPECT_EQ(statusOf(*a, "18"), "PROCESSING");
  ctx.Cancel();
  gate.Open();
  calc.join();  // returns without taking "26"

  EXPECT_EQ(statusOf(*a, "18"), "PROCESSED");
  EXPECT_EQ(a->lookupAccrual("18")->Accrual, 7);
  EXPECT_EQ(statusOf(*a, "26"), "REGISTERED");
}

TEST(Calculator, CancellationEndsAnIdleWait) {
  auto a = app::NewInstance(std::make_shared<apptest::FakeStore>());
  context::Context ctx;
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> done = returned->get_future();
  std::thread calc([instance = a.get(), ctx, returned] {
    instance->NewCalculator(ctx);
    returned->set_value();
  });
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);  // waiting for orders
  ctx.Cancel();
  if (done.wait_for(5s) == std::future_status::ready) {
    calc.join();
  } else {
    ADD_FAILURE() << "the calculator went on waiting after cancellation";
    calc.detach();
    a.release();  // the stuck calculator still uses it
  }
}

TEST(Calculator, OrderWhoseLookupFailedComesRoundAgainEvenWhenTheQueueIsFull) {
  auto store = std::make_shared<apptest::FakeStore>();
  store->Add("tv", 2, "pt");
  Gate gate;
  const errs::Error unavailable = errs::Error::New("store unavailable");
  std::atomic<int> calls = 0;
  store->beforeMatch = [&]() -> errs::Error {
    if (++calls > 1) return {};
    gate.Arrive();
    return unavailable;  // the first look-up fails
  };
  auto a = app::NewInstance(store);
  const int queued = app::kCalcQueueSize;
  for (int k = 1; k <= queued; ++k) ASSERT_FALSE(registerOrder(*a, {validNumber(k), {{"tv", 1}}}));

  CalculatorThread calc(*a);
  gate.WaitForArrival();  // the first order is in hand: the queue has one free place
  ASSERT_FALSE(registerOrder(*a, {validNumber(queued + 1), {{"tv", 1}}}));  // now full
  gate.Open();

  for (int k = 1; k <= queued + 1; ++k) {
    ASSERT_TRUE(waitForStatus(*a, validNumber(k), "PROCESSED")) << validNumber(k);
  }
  EXPECT_EQ(a->lookupAccrual(validNumber(1))->Accrual, 2);
}

}  // namespace
