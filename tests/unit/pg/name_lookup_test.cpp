#include "internal/pkg/pg/name_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace accrual::pg {
namespace {

using namespace std::chrono_literals;

// A name service that answers db.example only when told to (or after ten
// seconds, so that no thread outlives the test program by long), and any
// other name at once, counting the look-ups of db.example. Its resolvers
// keep it alive, through a part that ends only once every copy of them has:
// the NameLookup's, and those of the threads that ran them.
struct HungNameService : std::enable_shared_from_this<HungNameService> {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> asked{0};
  std::promise<void> enteredOnce;
  std::future<void> entered = enteredOnce.get_future();
  std::promise<void> allGone;
  std::future<void> gone = allGone.get_future();

  struct Held {
    explicit Held(std::shared_ptr<HungNameService> s) : service(std::move(s)) {}
    ~Held() { service->allGone.set_value(); }
    std::shared_ptr<HungNameService> service;
  };

  Resolver resolver() {
    auto held = std::make_shared<Held>(shared_from_this());
    return [held](const std::string& host, const std::string&) {
      HungNameService& s = *held->service;
      if (host != "db.example") return LookedUp{{"192.0.2.2"}, ""};
      if (s.asked.fetch_add(1) == 0) s.enteredOnce.set_value();
      s.released.wait_for(10s);
      return LookedUp{{"192.0.2.1"}, ""};
    };
  }
  // Lets the look-ups end, and waits until every thread that ran one has.
  bool ReleaseAndAwaitTheThreads() {
    release.set_value();
    return gone.wait_for(5s) == std::future_status::ready;
  }
};

// A context run by a thread of its own, with a look-up on it.
struct Context {
  explicit Context(Resolver resolve) : lookup(std::in_place, io, std::move(resolve)) {}
  ~Context() {
    if (thread.joinable()) End();
  }
  // Asks on the context's thread; the future has the answer.
  std::future<LookedUp> LookUp(const std::string& host) {
    auto answered = std::make_shared<std::promise<LookedUp>>();
    std::future<LookedUp> f = answered->get_future();
    boost::asio::post(io, [this, host, answered] {
      lookup->AsyncLookUp(host, "5432", [answered](LookedUp found) { answered->set_value(found); });
    });
    return f;
  }
  void Cancel() {
    std::promise<void> done;
    boost::asio::post(io, [&] {
      lookup->Cancel();
      done.set_value();
    });
    done.get_future().wait();
  }
  // As the service's stop does: the look-up goes, then the context's thread.
  void End() {
    std::promise<void> done;
    boost::asio::post(io, [&] {
      lookup.reset();
      done.set_value();
    });
    done.get_future().wait();
    busy.reset();
    thread.join();
  }

  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy{
      boost::asio::make_work_guard(io)};
  std::optional<NameLookup> lookup;
  std::thread thread{[this] { io.run(); }};
};

TEST(NameLookup, AHungLookUpHoldsUpNeitherItsCancelNorTheContextsEnd) {
  auto service = std::make_shared<HungNameService>();
  const auto started = std::chrono::steady_clock::now();
  {
    auto io = std::make_unique<Context>(service->resolver());
    std::future<LookedUp> waiting = io->LookUp("db.example");
    ASSERT_EQ(service->entered.wait_for(5s), std::future_status::ready);
    io->Cancel();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready) << "the cancel was not answered";
    const LookedUp found = waiting.get();
    EXPECT_TRUE(found.addresses.empty());
    EXPECT_EQ(found.failed, "cancelled");
    // A second wait, then the end, with the look-up still under way: the
    // wait is dropped, not answered.
    std::future<LookedUp> dropped = io->LookUp("db.example");
    io->End();
    io.reset();  // the context itself goes too
    EXPECT_THROW(dropped.get(), std::future_error);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(service->asked.load(), 1) << "asking again while a look-up ran started another";
  // The look-up's thread ends after its context has gone, and posts nothing.
  EXPECT_TRUE(service->ReleaseAndAwaitTheThreads());
}

TEST(NameLookup, AskingAgainWhileALookUpRunsWaitsForItsAnswerAndNothingIsKept) {
  auto service = std::make_shared<HungNameService>();
  {
    Context io(service->resolver());
    std::future<LookedUp> first = io.LookUp("db.example");
    ASSERT_EQ(service->entered.wait_for(5s), std::future_status::ready);
    io.Cancel();
    ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
    std::future<LookedUp> second = io.LookUp("db.example");
    // Another host is looked up meanwhile, on a thread of its own.
    std::future<LookedUp> other = io.LookUp("other.example");
    ASSERT_EQ(other.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(other.get().addresses, std::vector<std::string>{"192.0.2.2"});
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    service->release.set_value();
    ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(second.get().addresses, std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(service->asked.load(), 1);
    // Answered, nothing is kept: the next look-up asks the name service again.
    std::future<LookedUp> third = io.LookUp("db.example");
    ASSERT_EQ(third.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(service->asked.load(), 2);
  }
  EXPECT_EQ(service->gone.wait_for(5s), std::future_status::ready);
}

TEST(NameLookup, TheSystemsNameServiceFindsLocalhostAndSaysWhyANameHasNoAddress) {
  Context io(SystemResolve);
  std::future<LookedUp> local = io.LookUp("localhost");
  ASSERT_EQ(local.wait_for(10s), std::future_status::ready);
  const LookedUp found = local.get();
  ASSERT_FALSE(found.addresses.empty()) << found.failed;
  EXPECT_TRUE(found.failed.empty());
  for (const std::string& a : found.addresses) {
    EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
  }
  const LookedUp none = SystemResolve("", "5432");
  EXPECT_TRUE(none.addresses.empty());
  EXPECT_FALSE(none.failed.empty());
}

}  // namespace
}  // namespace accrual::pg
