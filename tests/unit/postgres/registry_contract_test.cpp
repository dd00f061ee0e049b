// The registry contract, checked against every implementation: the same cases
// run on the registry in memory and on the database one.
#include <gtest/gtest.h>

#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/orders/errors.h"
#include "internal/store/orders/inmemory/registry.h"
#include "internal/store/orders/postgres/registry.h"
#include "tests/unit/postgres/registry_calls.h"
#include "tests/unit/postgres/rule_database.h"

namespace accrual::orders {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An empty registry, and the context its requests must run on when it has
// one (none: any will do).
struct Made {
  std::shared_ptr<Registry> registry;
  asio::io_context* io = nullptr;
};

// RegistryKind names an implementation and makes empty registries of it.
struct RegistryKind {
  std::string name;
  bool needsDatabase = false;
  std::function<Made()> make;
};

// Test names and failure reports show the implementation by name.
void PrintTo(const RegistryKind& kind, std::ostream* os) { *os << kind.name; }

Made NewDatabaseRegistry() {
  // The schema outlives the registry: the registry is an alias into this holder.
  struct Holder {
    pgtest::RuleDatabase db;
    std::shared_ptr<postgres::Registry> registry = std::make_shared<postgres::Registry>(
        std::make_shared<pg::Loop>(db.config(), std::make_shared<pg::Monitor>()),
        postgres::Registry::Options{});
  };
  auto holder = std::make_shared<Holder>();
  Registry* registry = holder->registry.get();
  return {std::shared_ptr<Registry>(std::move(holder), registry)};
}

// The database registry as the service runs it: requests on an I/O thread
// that speaks to the database over a session of its own.
Made NewSessionRegistry() {
  struct Holder {
    pgtest::RuleDatabase db;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<pg::Monitor> monitor = std::make_shared<pg::Monitor>();
    std::shared_ptr<pg::Sessions> sessions = std::make_shared<pg::Sessions>(
        std::vector<asio::io_context*>{&io}, 1, db.config(), monitor);
    std::shared_ptr<postgres::Registry> registry =
        std::make_shared<postgres::Registry>(std::make_shared<pg::Loop>(db.config(), monitor),
                                             postgres::Registry::Options{{}, {}, sessions});
    std::thread thread{[this] { io.run(); }};
    ~Holder() {
      sessions->Stop();
      work.reset();
      thread.join();
    }
  };
  auto holder = std::make_shared<Holder>();
  Registry* registry = holder->registry.get();
  asio::io_context* io = &holder->io;
  return {std::shared_ptr<Registry>(std::move(holder), registry), io};
}

class RegistryContract : public ::testing::TestWithParam<RegistryKind> {
 protected:
  void SetUp() override {
    if (GetParam().needsDatabase) PGTEST_REQUIRE_DATABASE();
    Made made = GetParam().make();
    registry_ = std::move(made.registry);
    io_ = made.io;
  }

  // Runs a request's coroutine on the registry's context, or on one of its
  // own, and waits for its result.
  template <typename T>
  T Run(asio::awaitable<T> request) {
    if (io_) return asio::co_spawn(*io_, std::move(request), asio::use_future).get();
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(request), asio::use_future);
    io.run();
    return done.get();
  }
  errs::Error Register(models::Order o) { return Run(registry_->Register(std::move(o))); }
  std::optional<models::Accrual> Lookup(const std::string& number) {
    auto found = Run(registry_->Lookup(number));
    EXPECT_TRUE(found.err.ok()) << found.err.message();
    return found.value;
  }
  std::string StatusOf(const std::string& number) {
    auto acc = Lookup(number);
    return acc ? acc->Status : "(none)";
  }
  std::vector<Claim> Take() {
    std::vector<Claim> batch;
    EXPECT_TRUE(registry_->TakeBatch(ctx_, batch));
    return batch;
  }
  static std::vector<std::string> NumbersOf(const std::vector<Claim>& batch) {
    std::vector<std::string> numbers;
    for (const Claim& c : batch) numbers.push_back(c.order.Order);
    return numbers;
  }

  std::shared_ptr<Registry> registry_;
  asio::io_context* io_ = nullptr;
  context::Context ctx_;
};

// Numbers that pass the check digit, in the order the cases register them.
const std::vector<std::string> kNumbers = {"18", "26", "34", "42", "59"};

// Of two registrations of one number the first is kept and the other
// refused, also when they arrive together; numbers are keys as received.
TEST_P(RegistryContract, EachNumberIsKeptOnceInArrivalOrder) {
  ASSERT_FALSE(Register({"18", {{"first", 1}}}));
  asio::io_context own;
  asio::io_context& io = io_ ? *io_ : own;
  std::vector<std::future<errs::Error>> results;
  for (const char* number : {"26", "18", "26", "0026"}) {
    results.push_back(
        asio::co_spawn(io, registry_->Register({number, {{"later", 2}}}), asio::use_future));
  }
  if (!io_) own.run();
  EXPECT_FALSE(results[0].get());
  for (int i : {1, 2}) {
    errs::Error err = results[i].get();
    EXPECT_TRUE(err.Is(ErrConflict)) << i << ": " << err.message();
    EXPECT_EQ(err.message(), "order already registered: conflict");
  }
  EXPECT_FALSE(results[3].get());  // "0026" is another number

  auto acc = Lookup("18");
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->Order, "18");
  EXPECT_EQ(acc->Status, "REGISTERED");
  EXPECT_EQ(acc->Accrual, 0);
  EXPECT_FALSE(Lookup("34"));
  EXPECT_FALSE(Lookup("018"));
}

// Numbers of any length are keys, each found again and refused a second
// time, around the length where a database stops keeping the number itself in
// its key and keeps a digest instead.
TEST_P(RegistryContract, NumbersOfAnyLengthAreKeys) {
  for (std::size_t length : {63u, 64u, 65u, 100000u}) {
    const std::string number = std::string(length - 2, '0') + "18";
    ASSERT_FALSE(Register({number, {}})) << length;
    EXPECT_TRUE(Register({number, {}}).Is(ErrConflict)) << length;
    auto acc = Lookup(number);
    ASSERT_TRUE(acc) << length;
    EXPECT_EQ(acc->Order, number);
    EXPECT_FALSE(Lookup(std::string(length - 2, '0') + "26")) << length;
  }
}

// Orders come to the calculator oldest first with their goods exactly as
// received, and what it finishes is what a look-up reads.
TEST_P(RegistryContract, CalculatorTakesOrdersInArrivalOrderAndItsResultsAreRead) {
  const models::OrderGood odd{std::string("nul\0 and \xFF", 10), -0.0f};
  for (const std::string& n : kNumbers) ASSERT_FALSE(Register({n, {odd, {"tv", 1.5f}}}));
  std::vector<Claim> batch = Take();
  ASSERT_EQ(NumbersOf(batch), kNumbers);
  for (const Claim& c : batch) {
    ASSERT_EQ(c.order.Goods.size(), 2u);
    EXPECT_EQ(c.order.Goods[0].Description, odd.Description);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(c.order.Goods[0].Price), 0x80000000u);
    EXPECT_EQ(c.order.Goods[1].Price, 1.5f);
    EXPECT_EQ(c.failures, 0u);
  }
  registry_->Begin(batch[0]);
  EXPECT_EQ(StatusOf("18"), "PROCESSING");
  ASSERT_FALSE(registry_->Finish(batch[0], {"18", "PROCESSED", 12.34f}));
  registry_->Begin(batch[1]);
  ASSERT_FALSE(registry_->Finish(batch[1], {"26", "INVALID", 0}));
  // A registry may hold results back until the calculator gives up its batch.
  registry_->Release({batch.begin() + 2, batch.end()});

  auto processed = Lookup("18");
  ASSERT_TRUE(processed);
  EXPECT_EQ(processed->Status, "PROCESSED");
  EXPECT_EQ(std::bit_cast<std::uint32_t>(processed->Accrual), std::bit_cast<std::uint32_t>(12.34f));
  EXPECT_EQ(StatusOf("26"), "INVALID");
  EXPECT_EQ(StatusOf("34"), "REGISTERED");
}

// Claims given back untouched come again first, in their order, ahead of
// orders registered since.
TEST_P(RegistryContract, ReleasedClaimsComeBackFirstInTheirOrder) {
  for (const char* n : {"18", "26", "34"}) ASSERT_FALSE(Register({n, {}}));
  std::vector<Claim> batch = Take();
  ASSERT_EQ(batch.size(), 3u);
  ASSERT_FALSE(Register({"42", {}}));
  registry_->Release({batch.begin() + 1, batch.end()});
  EXPECT_EQ(StatusOf("26"), "REGISTERED");

  std::vector<std::string> seen;
  while (seen.size() < 3) {
    for (const std::string& n : NumbersOf(Take())) seen.push_back(n);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"26", "34", "42"}));
}

// An order whose calculation failed stays PROCESSING and comes back after its
// pause with its count of failures, while the orders behind it go on.
TEST_P(RegistryContract, HandedBackClaimComesBackWithItsFailures) {
  for (const char* n : {"18", "26"}) ASSERT_FALSE(Register({n, {}}));
  std::vector<Claim> batch = Take();
  ASSERT_EQ(batch.size(), 2u);
  registry_->Begin(batch[0]);
  Claim failed = batch[0];
  failed.failures = 1;
  registry_->HandBack(failed, 20ms);
  EXPECT_EQ(StatusOf("18"), "PROCESSING");
  registry_->Begin(batch[1]);
  ASSERT_FALSE(registry_->Finish(batch[1], {"26", "PROCESSED", 1}));

  std::vector<Claim> again = Take();
  ASSERT_EQ(NumbersOf(again), std::vector<std::string>{"18"});
  EXPECT_EQ(again[0].failures, 1u);
  registry_->Begin(again[0]);
  ASSERT_FALSE(registry_->Finish(again[0], {"18", "PROCESSED", 2}));
  registry_->Release({});
  EXPECT_EQ(StatusOf("18"), "PROCESSED");
  EXPECT_EQ(StatusOf("26"), "PROCESSED");
}

// A calculator waiting for orders stops waiting once its context is
// cancelled and the registry woken.
TEST_P(RegistryContract, CancellationEndsAnIdleWait) {
  auto returned = std::async(std::launch::async, [this] {
    std::vector<Claim> batch;
    return registry_->TakeBatch(ctx_, batch) || !batch.empty();
  });
  ctx_.Cancel();
  registry_->Wake();
  ASSERT_EQ(returned.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(returned.get());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RegistryContract,
    ::testing::Values(RegistryKind{"InMemory", false,
                                   [] { return Made{std::make_shared<inmemory::Registry>()}; }},
                      RegistryKind{"Postgres", true, NewDatabaseRegistry},
                      RegistryKind{"PostgresSessions", true, NewSessionRegistry}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace accrual::orders
