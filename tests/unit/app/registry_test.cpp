/*
 * Follows orders from registration to their final status, across the registering side and the
 * calculator thread. newAccrual records an order and queues it, waiting when the queue is full;
 * NewCalculator takes orders from the queue, looks up their goods and sets the status until its
 * context is cancelled. Service ties the fake store, the watched registry and the Instance
 * together, and Gate holds a look-up in place so that a test can examine the moment in between.
 * The tests wait for statuses through the registry instead of sleeping.
 */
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
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "cmd/accrual/app/app.h"
#include "cmd/accrual/app/backoff.h"
#include "internal/logger/logger.h"
#include "internal/store/orders/errors.h"
#include "tests/unit/app/fake_store.h"
#include "tests/unit/app/watched_registry.h"

namespace accrual {
namespace {

namespace asio = boost::asio;
using apptest::validNumber;

// An Instance on a store of the test's and a registry the test watches.
struct Service {
  explicit Service(std::shared_ptr<apptest::FakeStore> s = std::make_shared<apptest::FakeStore>())
      : store(std::move(s)),
        registry(std::make_shared<apptest::WatchedRegistry>()),
        instance(app::NewInstance(store, registry)) {}

  // The store and the registry come before the instance because members are initialised in this
  // order and the instance is built from both.
  std::shared_ptr<apptest::FakeStore> store;
  std::shared_ptr<apptest::WatchedRegistry> registry;
  std::unique_ptr<app::Instance> instance;
};

// Drives one registration to its end on the calling thread. With a full queue and no calculator
// running it would not return, so callers stay within the queue's room.
errs::Error registerOrder(app::Instance& a, models::Order o) {
  asio::io_context io;
  auto result = asio::co_spawn(io, a.newAccrual(std::move(o)), asio::use_future);
  io.run();
  return result.get();
}

// Runs the calculator on a thread of its own until the test cancels it.
class CalculatorThread {
 public:
  explicit CalculatorThread(app::Instance& a) : thread_([this, &a] { a.NewCalculator(ctx_); }) {}
  ~CalculatorThread() { Stop(); }
  // May be called more than once: the destructor calls it again after an explicit Stop, and
  // joinable guards the second join. It waits for the order in hand, so a look-up held at a closed
  // gate would block it.
  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Declared before the thread, which uses it from its first moment.
  context::Context ctx_;
  std::thread thread_;
};

// A gate that look-ups wait at until the test opens it.
class Gate {
 public:
  // Announces the arrival before waiting, so the test can wake while the look-up is held. Once
  // opened the gate stays open, and later look-ups pass straight through.
  void Arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // arrived_ is never reset, so this returns at once if a look-up came first.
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

// Sends the process-wide log to a temporary file for the test's life.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    // The same descriptor is given twice, so output sent to either ends up in one text.
    EXPECT_FALSE(logger::SetupTo(logger::Level::Debug, {fileno(file_), fileno(file_), {}}));
  }
  ~LogCapture() {
    // The log is taken off the file before the file is closed, so nothing is written to a closed
    // descriptor.
    logger::Log.Install(nullptr);
    std::fclose(file_);
  }
  // Stops capturing and gives what was written.
  std::string Stop() {
    logger::Log.Install(nullptr);
    std::string text;
    // The log writes through the descriptor, which shares its position with the stream, so reading
    // has to go back to the start.
    std::rewind(file_);
    // An int, so that EOF stays distinct from a byte of 255.
    for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(char(c));
    return text;
  }

 private:
  std::FILE* file_;
};

int countOf(const std::string& text, std::string_view what) {
  int n = 0;
  // Moves on by one character, so overlapping occurrences count too: "aa" is found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Registry, NumberRegistersOnceAndIsQueuedOnce) {
  Service s;
  s.store->Add("tv", 5, "pt");
  app::Instance& a = *s.instance;

  EXPECT_FALSE(registerOrder(a, {"18", {{"tv", 1}}}));
  EXPECT_EQ(s.registry->StatusOf("18"), "REGISTERED");
  errs::Error again = registerOrder(a, {"18", {{"tv", 1}}});
  EXPECT_TRUE(again.Is(orders::ErrConflict));
  EXPECT_EQ(again.message(), "order already registered: conflict");

  CalculatorThread calc(a);
  ASSERT_TRUE(s.registry->WaitForStatus("18", "PROCESSED"));
  calc.Stop();
  // The order has one good, so a single calculation makes a single look-up.
  EXPECT_EQ(s.store->matches, 1);
  EXPECT_EQ(s.registry->Find("18")->Accrual, 5);
}

// Numbers are not normalised: "0018", "18" and "+18" are three keys and none conflicts with
// another, and the percent-encoded form of "18" finds nothing.
TEST(Registry, KeysAreTheNumbersAsReceived) {
  Service s;
  EXPECT_FALSE(registerOrder(*s.instance, {"0018", {}}));
  EXPECT_FALSE(registerOrder(*s.instance, {"18", {}}));
  EXPECT_FALSE(registerOrder(*s.instance, {"+18", {}}));
  EXPECT_FALSE(s.registry->Find("%31%38"));
  EXPECT_EQ(s.registry->StatusOf("0018"), "REGISTERED");
}

TEST(Registry, FullQueueMakesTheNextRegistrationWait) {
  Service s;
  app::Instance& a = *s.instance;
  asio::io_context io;
  std::atomic<int> done = 0;
  for (int k = 1; k <= int(orders::inmemory::kCalcQueueSize) + 1; ++k) {
    // k is captured by value because the coroutine runs after the loop has moved on.
    asio::co_spawn(
        io,
        [&, k]() -> asio::awaitable<void> {
          models::Order o{validNumber(k), {}};
          errs::Error err = co_await a.newAccrual(std::move(o));
          EXPECT_FALSE(err);
          ++done;
        },
        asio::detached);
  }
  // With no calculator running, poll returns 0 once the only registration left is the one waiting
  // for room.
  while (io.poll() > 0) {
  }
  EXPECT_EQ(done, int(orders::inmemory::kCalcQueueSize));
  const std::string last = validNumber(orders::inmemory::kCalcQueueSize + 1);
  EXPECT_EQ(s.registry->StatusOf(last), "REGISTERED");  // recorded, waiting for room

  CalculatorThread calc(a);
  io.run();  // returns once the last registration found room
  EXPECT_EQ(done, int(orders::inmemory::kCalcQueueSize) + 1);
  EXPECT_TRUE(s.registry->WaitForStatus(last, "PROCESSED"));
}

TEST(Registry, RegistrationWaitingForRoomIgnoresCancellation) {
  Service s;
  app::Instance& a = *s.instance;
  for (int k = 1; k <= int(orders::inmemory::kCalcQueueSize); ++k) {
    ASSERT_FALSE(registerOrder(a, {validNumber(k), {}}));
  }
  const std::string last = validNumber(orders::inmemory::kCalcQueueSize + 1);
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool done = false;
  asio::co_spawn(
      io, a.newAccrual({last, {}}),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, errs::Error err) {
        EXPECT_FALSE(e);
        EXPECT_FALSE(err);
        done = true;
      }));
  // The first poll brings the registration to its wait for room. The second gives a cancelled wait
  // the chance to end, so done still being false shows that the signal had no effect.
  io.poll();
  cancel.emit(asio::cancellation_type::all);  // as if its client had gone
  io.poll();
  EXPECT_FALSE(done);
  EXPECT_EQ(s.registry->StatusOf(last), "REGISTERED");

  CalculatorThread calc(a);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(s.registry->WaitForStatus(last, "PROCESSED"));  // it did reach the queue
}

TEST(Calculator, NumberFailingTheCheckBecomesInvalid) {
  Service s;
  // Registration accepts the number; the check comes in the calculator. For "17" the Luhn sum is 2
  // + 7 = 9, not a multiple of ten, while "18" gives 2 + 8 = 10.
  ASSERT_FALSE(registerOrder(*s.instance, {"17", {}}));
  CalculatorThread calc(*s.instance);
  EXPECT_TRUE(s.registry->WaitForStatus("17", "INVALID"));
}

TEST(Calculator, StatusMovesFromRegisteredThroughProcessingToFinal) {
  Service s;
  s.store->Add("tv", 7, "pt");
  Gate gate;
  s.store->beforeMatch = [&](std::string_view) {
    gate.Arrive();
    return errs::Error{};
  };
  ASSERT_FALSE(registerOrder(*s.instance, {"18", {{"tv", 1}}}));
  ASSERT_FALSE(registerOrder(*s.instance, {"26", {{"tv", 1}}}));

  // Declared after the gate, so the thread is joined before the gate it may use is destroyed.
  CalculatorThread calc(*s.instance);
  gate.WaitForArrival();  // "18" is in hand, "26" waits behind it
  EXPECT_EQ(s.registry->StatusOf("18"), "PROCESSING");
  EXPECT_EQ(s.registry->StatusOf("26"), "REGISTERED");
  gate.Open();
  // "26" was queued behind "18", so by the time it is processed "18" has its final status too.
  ASSERT_TRUE(s.registry->WaitForStatus("26", "PROCESSED"));
  EXPECT_EQ(s.registry->StatusOf("18"), "PROCESSED");
}

TEST(Calculator, CancellationFinishesTheOrderInHandAndLeavesTheQueue) {
  Service s;
  s.store->Add("tv", 7, "pt");
  Gate gate;
  s.store->beforeMatch = [&](std::string_view) {
    gate.Arrive();
    return errs::Error{};
  };
  ASSERT_FALSE(registerOrder(*s.instance, {"18", {{"tv", 1}}}));
  ASSERT_FALSE(registerOrder(*s.instance, {"26", {{"tv", 1}}}));

  context::Context ctx;
  // A bare thread, because CalculatorThread::Stop would cancel and then join while the look-up is
  // still held at the gate.
  std::thread calc([&] { s.instance->NewCalculator(ctx); });
  gate.WaitForArrival();  // "18" is in hand
  EXPECT_EQ(s.registry->StatusOf("18"), "PROCESSING");
  // Cancelled before the gate opens; the other way round, the calculator could finish "18" and
  // take "26" before it saw the cancellation.
  ctx.Cancel();
  gate.Open();
  calc.join();  // returns without taking "26"

  EXPECT_EQ(s.registry->StatusOf("18"), "PROCESSED");
  EXPECT_EQ(s.registry->Find("18")->Accrual, 7);
  EXPECT_EQ(s.registry->StatusOf("26"), "REGISTERED");

  // "26" is still waiting, first in line: a new calculator takes it.
  CalculatorThread again(*s.instance);
  EXPECT_TRUE(s.registry->WaitForStatus("26", "PROCESSED"));
}

TEST(Calculator, CancellationEndsAnIdleWait) {
  // On the heap so that it can be given up, undestroyed, if the calculator never returns.
  auto s = std::make_unique<Service>();
  context::Context ctx;
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> done = returned->get_future();
  // Captures by value, so a detached thread does not refer to this test's locals. The test relies
  // on copies of ctx sharing one cancellation.
  std::thread calc([instance = s->instance.get(), ctx, returned] {
    instance->NewCalculator(ctx);
    returned->set_value();
  });
  ASSERT_TRUE(s->registry->WaitForBatchesAsked(1));  // waiting for orders, with none queued
  ctx.Cancel();
  // A bounded wait, since a plain join would hang the whole run if cancellation did not work.
  if (done.wait_for(std::chrono::minutes(1)) == std::future_status::ready) {
    calc.join();
  } else {
    ADD_FAILURE() << "the calculator went on waiting after cancellation";
    calc.detach();
    s.release();  // the stuck calculator still uses it
  }
}

TEST(Calculator, OrderWhoseLookupFailedComesRoundAgainEvenWhenTheQueueIsFull) {
  Service s;
  s.store->Add("tv", 2, "pt");
  Gate gate;
  const errs::Error unavailable = errs::Error::New("store unavailable");
  std::atomic<int> calls = 0;
  s.store->beforeMatch = [&](std::string_view) -> errs::Error {
    // Only the first look-up waits at the gate and fails; those after it succeed at once.
    if (++calls > 1) return {};
    gate.Arrive();
    return unavailable;  // the first look-up fails
  };
  app::Instance& a = *s.instance;
  const int queued = orders::inmemory::kCalcQueueSize;
  for (int k = 1; k <= queued; ++k) ASSERT_FALSE(registerOrder(a, {validNumber(k), {{"tv", 1}}}));

  CalculatorThread calc(a);
  gate.WaitForArrival();  // the first order is in hand: the queue has one free place
  // Takes the place the first order left, so when that order's look-up fails the queue has no room
  // for it, and it must still be processed in the end.
  ASSERT_FALSE(registerOrder(a, {validNumber(queued + 1), {{"tv", 1}}}));  // now full
  gate.Open();

  for (int k = 1; k <= queued + 1; ++k) {
    ASSERT_TRUE(s.registry->WaitForStatus(validNumber(k), "PROCESSED")) << validNumber(k);
  }
  EXPECT_EQ(s.registry->Find(validNumber(1))->Accrual, 2);
}

TEST(Calculator, FailingLookupBacksOffWhileTheOrdersBehindGoOn) {
  Service s;
  s.store->Add("tv", 2, "pt");
  s.store->Add("kettle", 3, "pt");
  const errs::Error unavailable = errs::Error::New("store unavailable");
  std::atomic<bool> recovered = false;
  std::atomic<int> failures = 0;
  s.store->beforeMatch = [&](std::string_view description) -> errs::Error {
    // Orders for "tv" pass throughout; "kettle" fails until the test sets recovered.
    if (description != "kettle" || recovered) return {};
    ++failures;
    return unavailable;  // the store fails for this one description only
  };
  LogCapture log;
  app::Instance& a = *s.instance;

  // The stuck order first, then twice the queue's room behind it, so that
  // producers wait for room the whole time.
  const std::string stuck = validNumber(1);
  ASSERT_FALSE(registerOrder(a, {stuck, {{"kettle", 1}}}));
  const int behind = 2 * orders::inmemory::kCalcQueueSize;
  asio::io_context io;
  for (int k = 2; k <= behind + 1; ++k) {
    asio::co_spawn(io, a.newAccrual({validNumber(k), {{"tv", 1}}}), asio::detached);
  }
  // Starts every registration. With room for N orders and the stuck one already queued, N - 1 of
  // the 2N find a place and N + 1 wait.
  io.poll();

  // Taken before the calculator starts, so the measured time covers each of its attempts.
  const auto start = std::chrono::steady_clock::now();
  CalculatorThread calc(a);
  io.run();  // every order behind found room
  ASSERT_TRUE(s.registry->WaitForStatus(validNumber(behind + 1), "PROCESSED"));
  // Read before the time is, so no attempt is counted that falls after the measured span.
  const int seen = failures;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // An order that is backing off keeps this status; it does not go back to REGISTERED.
  EXPECT_EQ(s.registry->StatusOf(stuck), "PROCESSING");

  // Each attempt after the first waited out its back-off: no more attempts
  // than the back-offs that fit in the time taken.
  int allowed = 1;
  // Adds up back-offs for as long as they fit. If the first two fit in the elapsed time and the
  // third does not, allowed ends at 3: the first attempt and one after each wait.
  for (auto waited = app::Backoff::Wait(1); waited <= elapsed;
       waited += app::Backoff::Wait(++allowed)) {
  }
  EXPECT_GE(seen, 1);
  EXPECT_LE(seen, allowed) << "in " << std::chrono::duration<double>(elapsed).count() << " s";

  recovered = true;
  ASSERT_TRUE(s.registry->WaitForStatus(stuck, "PROCESSED"));
  EXPECT_EQ(s.registry->Find(stuck)->Accrual, 3);
  // The calculator ends before the log is read, so neither the lines nor the failures change
  // during the comparison.
  calc.Stop();

  // One warning per back-off at most, naming the order and the failure.
  std::string text = log.Stop();
  int lines = countOf(text, "cannot calculate accrual, retrying later");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, failures.load());
  EXPECT_NE(text.find("store unavailable"), std::string::npos);
  EXPECT_NE(text.find(stuck), std::string::npos);
}

}  // namespace
}  // namespace accrual
