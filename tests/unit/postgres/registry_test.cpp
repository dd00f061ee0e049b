// The database registry with the calculator, on a migrated schema of the test
// database, with instances opened as separate processes of the service would.
#include "internal/store/orders/postgres/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/accrual/app/app.h"
#include "internal/pkg/pg/conn.h"
#include "internal/pkg/pg/errors.h"
#include "internal/store/migrations/migrate.h"
#include "internal/store/orders/errors.h"
#include "internal/store/orders/postgres/order_codec.h"
#include "tests/unit/postgres/failing_inserts.h"
#include "tests/unit/postgres/registry_calls.h"
#include "tests/unit/postgres/rule_database.h"

namespace accrual {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The k-th order number that passes the check digit (k >= 1).
std::string validNumber(int k) {
  std::string body = std::to_string(k);
  int sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    int d = body[body.size() - 1 - i] - '0';
    if (i % 2 == 0) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  return body + char('0' + (10 - sum % 10) % 10);
}

// Notes which descriptions were looked up, so that a test can tell which
// instance calculated an order, and fails the look-ups of one description
// until told to recover.
class WatchedStore : public accruals::Store {
 public:
  explicit WatchedStore(std::shared_ptr<accruals::postgres::Store> inner)
      : inner_(std::move(inner)) {}
  errs::Result<std::shared_ptr<const accruals::Mechanic>> MatchMechanic(
      const context::Context& ctx, std::string_view description) override {
    {
      std::lock_guard lock(mu_);
      asked_.emplace(description);
    }
    // Decided before the hook runs, so that a hook that recovers the store
    // lets this look-up fail still.
    const bool fail = description == kUnavailable && failing_.load();
    if (onLookUp) onLookUp(description);
    if (fail) return {nullptr, errs::Error::New("store unavailable")};
    return inner_->MatchMechanic(ctx, description);
  }
  errs::Error RegisterMechanic(const context::Context& ctx,
                               std::shared_ptr<const accruals::Mechanic> m) override {
    return inner_->RegisterMechanic(ctx, std::move(m));
  }
  // Runs before each look-up, on the calculator's thread or, for orders
  // calculated on arrival, the registering one; set while no look-up runs.
  std::function<void(std::string_view)> onLookUp;
  // A description whose look-up fails until Recover.
  static constexpr std::string_view kUnavailable = "unavailable";
  void Recover() { failing_.store(false); }

  bool Asked(const std::string& description) {
    std::lock_guard lock(mu_);
    return asked_.contains(description);
  }

 private:
  std::shared_ptr<accruals::postgres::Store> inner_;
  std::atomic<bool> failing_{true};
  std::mutex mu_;
  std::set<std::string> asked_;
};

// One instance of the service on the schema: its database thread, rule store, registry
// and, once started, its calculator.
struct Node {
  // onArrival: orders are calculated as they arrive, as the service does.
  // afterRefresh, when given, runs each time the calculator has brought its
  // rules up to date.
  // waitingBytes: the bound on registrations waiting for an insert.
  explicit Node(const pg::Config& config, bool onArrival = false,
                std::function<void()> afterRefresh = nullptr,
                std::size_t waitingBytes = orders::postgres::GroupWriter::kMostWaitingBytes) {
    auto loop = std::make_shared<pg::Loop>(config, std::make_shared<pg::Monitor>());
    auto [opened, err] = accruals::postgres::Open(config, loop);
    EXPECT_TRUE(err.ok()) << err.message();
    rules = opened;
    store = std::make_shared<WatchedStore>(rules);
    orders::postgres::Registry::Options options{
        [r = rules, hook = std::move(afterRefresh)](const context::Context& ctx) {
          errs::Error err = r->Refresh(ctx);
          if (hook) hook();
          return err;
        }};
    options.waitingBytes = waitingBytes;
    if (onArrival) {
      options.arrival = orders::postgres::Arrival{[r = rules] { return r->CachedUpTo(); },
                                                  app::ArrivalCalculation(store)};
    }
    registry = std::make_shared<orders::postgres::Registry>(loop, std::move(options));
    instance = app::NewInstance(store, registry);
  }
  ~Node() { StopCalculator(); }
  void StartCalculator() {
    calculator = std::thread([this] { instance->NewCalculator(ctx); });
  }
  void StopCalculator() {
    ctx.Cancel();
    if (calculator.joinable()) calculator.join();
  }

  errs::Error Register(models::Order o) { return pgtest::Register(*registry, std::move(o)); }
  std::optional<models::Accrual> Lookup(const std::string& number) {
    return pgtest::Lookup(*registry, number);
  }
  // The record once its status is final, or none after the deadline.
  std::optional<models::Accrual> WaitForFinal(const std::string& number,
                                              std::chrono::seconds within = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      auto acc = Lookup(number);
      if (acc && (acc->Status == "PROCESSED" || acc->Status == "INVALID")) return acc;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::shared_ptr<accruals::postgres::Store> rules;
  std::shared_ptr<WatchedStore> store;
  std::shared_ptr<orders::postgres::Registry> registry;
  std::unique_ptr<app::Instance> instance;
  context::Context ctx;
  std::thread calculator;
};

class PostgresRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    PGTEST_REQUIRE_DATABASE();
    db_.emplace();
  }
  pg::Config config() const { return db_->config(); }
  std::optional<pgtest::RuleDatabase> db_;
};

TEST(OrderCodec, GoodsComeBackByteForByteAndBitForBit) {
  const std::vector<models::OrderGood> goods = {
      {"", 0},
      {std::string("nul\0inside", 10), 1.5f},
      {"\xFF\xFE not UTF-8 \xC3", -0.0f},
      {"kettle", std::numeric_limits<float>::denorm_min()},
      {std::string(70000, 'a'), std::numeric_limits<float>::max()},
      {"nan", std::numeric_limits<float>::quiet_NaN()},
  };
  std::vector<models::OrderGood> back;
  ASSERT_TRUE(orders::postgres::DecodeGoods(orders::postgres::EncodeGoods(goods), back));
  ASSERT_EQ(back.size(), goods.size());
  for (std::size_t i = 0; i < goods.size(); ++i) {
    EXPECT_EQ(back[i].Description, goods[i].Description) << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i].Price),
              std::bit_cast<std::uint32_t>(goods[i].Price))
        << i;
  }
  std::string cut = orders::postgres::EncodeGoods(goods);
  for (std::size_t size : {std::size_t{3}, cut.size() - 1}) {
    EXPECT_FALSE(orders::postgres::DecodeGoods(std::string_view(cut).substr(0, size), back))
        << size;
  }
}

// Two instances on one database share the rules and the work: every order,
// whichever instance took it, is calculated once, with the rules registered
// on the other, and its exact accrual is read on both.
TEST_F(PostgresRegistry, InstancesShareTheWorkAndCalculateEachOrderOnce) {
  Node a(config());
  Node b(config());
  ASSERT_FALSE(a.rules->RegisterMechanic(
      context::Context(),
      std::make_shared<accruals::Mechanic>(accruals::Mechanic{"kettle", 7.5f, "%"})));
  a.StartCalculator();
  b.StartCalculator();
  constexpr int kOrders = 300;
  auto description = [](int k) { return "kettle " + std::to_string(k) + std::string("\0\xFF", 2); };
  for (int k = 1; k <= kOrders; ++k) {
    Node& to = k % 2 ? a : b;
    ASSERT_FALSE(to.Register({validNumber(k), {{description(k), 133.7f}, {"nothing", 5}}}));
  }
  const float expected = std::ceil(7.5f * (133.7f / 100.0f) * 100.0f) / 100.0f;
  for (int k = 1; k <= kOrders; ++k) {
    auto acc = (k % 3 ? b : a).WaitForFinal(validNumber(k));
    ASSERT_TRUE(acc) << validNumber(k);
    EXPECT_EQ(acc->Status, "PROCESSED");
    EXPECT_EQ(std::bit_cast<std::uint32_t>(acc->Accrual), std::bit_cast<std::uint32_t>(expected));
    // Calculated by the one instance that claimed it, never by both.
    EXPECT_NE(a.store->Asked(description(k)), b.store->Asked(description(k))) << validNumber(k);
  }
}

// A group the database fails: one that met another transaction at the wrong
// moment is tried again and accepted; one that fails for any other reason is
// database trouble to each of its orders, in the service's words and never
// the server's, and none of them is kept.
TEST_F(PostgresRegistry, FailedInsertsAreTriedAgainOrReportedAsTrouble) {
  const pgtest::FailureCase cases[] = {
      {"deadlocks", 2, "40P01", true, 3},
      {"an internal error", 1000, "XX000", false, 1},
  };
  for (const pgtest::FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    pgtest::RuleDatabase db;
    Node node(db.config());
    pgtest::FailingInserts failing(db.config(), "orders", c.failures, c.code,
                                   "words of the server");
    errs::Error err = node.Register({validNumber(7), {{"kettle", 10}}});
    EXPECT_EQ(failing.Tries(), c.tries);
    if (c.kept) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_TRUE(node.Lookup(validNumber(7)));
    } else {
      EXPECT_TRUE(err.Is(pg::ErrConnection)) << err.message();
      EXPECT_EQ(err.message(), "database unavailable");
      EXPECT_FALSE(node.Lookup(validNumber(7)));
    }
  }
}

// A group goes in as new numbers; one that holds a known number is refused
// whole by the database and goes again, known numbers skipped: the number
// is a conflict and nothing else is lost. The groups right after skip known
// numbers at once, so that clients sending numbers again cost one insert
// each, not two.
TEST_F(PostgresRegistry, AKnownNumberIsAConflictAndCostsOneFailedInsertOnly) {
  Node node(config());
  pgtest::FailingInserts inserts(config(), "orders", 0, "XX000", "never raised");
  ASSERT_FALSE(node.Register({validNumber(1), {{"kettle", 10}}}));
  EXPECT_EQ(inserts.Tries(), 1);
  errs::Error again = node.Register({validNumber(1), {{"kettle", 20}}});
  EXPECT_TRUE(again.Is(orders::ErrConflict)) << again.message();
  EXPECT_EQ(inserts.Tries(), 3);  // the plain insert refused, then the one that skips
  EXPECT_TRUE(node.Register({validNumber(1), {}}).Is(orders::ErrConflict));
  EXPECT_FALSE(node.Register({validNumber(2), {}}));
  EXPECT_EQ(inserts.Tries(), 5);
  for (int k : {1, 2}) {
    auto acc = node.Lookup(validNumber(k));
    ASSERT_TRUE(acc) << k;
    EXPECT_EQ(acc->Status, "REGISTERED");
  }
}

// While an insert is held up, registrations wait for the next within a bound
// in bytes: one past it is refused at once, as the database not keeping up,
// and those that waited go in once the insert goes on.
TEST_F(PostgresRegistry, RegistrationsPastTheWaitingBoundAreRefusedAtOnce) {
  Node node(config(), false, nullptr, /*waitingBytes=*/3000);
  // The registrations' thread; made before the lock, so that a failed
  // assertion lets the lock go before waiting for them.
  struct Runner {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy{
        boost::asio::make_work_guard(io)};
    std::thread thread{[this] { io.run(); }};
    ~Runner() {
      busy.reset();
      thread.join();
    }
  } runner;
  pg::Conn locker = pgtest::Connect(config());
  ASSERT_TRUE(locker.Exec("BEGIN").ok());
  ASSERT_TRUE(locker.Exec("LOCK TABLE orders IN EXCLUSIVE MODE").ok());
  const std::string goods(1000, 'x');  // each waits with a little over 1,000 bytes
  auto registerAt = [&](int k) {
    return boost::asio::co_spawn(runner.io,
                                 node.registry->Register({validNumber(k), {{goods, 10}}}),
                                 boost::asio::use_future);
  };
  // The first goes out at once and waits for the lock; two more wait behind
  // it, within the bound; the fourth is past it.
  std::vector<std::future<errs::Error>> kept;
  kept.push_back(registerAt(1));
  ASSERT_TRUE(pgtest::AwaitLockWait(locker, "orders")) << "the first insert never waited";
  kept.push_back(registerAt(2));
  kept.push_back(registerAt(3));
  std::this_thread::sleep_for(100ms);
  std::future<errs::Error> refused = registerAt(4);
  ASSERT_EQ(refused.wait_for(1s), std::future_status::ready);
  const errs::Error err = refused.get();
  EXPECT_TRUE(err.Is(pg::ErrConnection)) << err.message();
  EXPECT_NE(err.message().find("too many orders waiting for the database"), std::string::npos)
      << err.message();

  ASSERT_TRUE(locker.Exec("ROLLBACK").ok());
  for (auto& f : kept) EXPECT_FALSE(f.get()) << "a registration within the bound failed";
  for (int k : {1, 2, 3}) EXPECT_TRUE(node.Lookup(validNumber(k)));
  EXPECT_FALSE(node.Lookup(validNumber(4)));
}

// Two inserts held in flight over two I/O threads' sessions: the one that
// commits first leaves the few registrations that arrived meanwhile to the
// other, which takes them as it commits. None of them is left waiting.
TEST_F(PostgresRegistry, AFewLeftToTheOtherInsertInFlightGoInWhenItCommits) {
  struct Threads {
    boost::asio::io_context a{1}, b{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busyA{
        boost::asio::make_work_guard(a)};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busyB{
        boost::asio::make_work_guard(b)};
    std::shared_ptr<pg::Monitor> monitor = std::make_shared<pg::Monitor>();
    std::shared_ptr<pg::Sessions> sessions;
    std::shared_ptr<orders::postgres::Registry> registry;
    std::thread threadA{[this] { a.run(); }}, threadB{[this] { b.run(); }};
    explicit Threads(const pg::Config& config)
        : sessions(std::make_shared<pg::Sessions>(std::vector<boost::asio::io_context*>{&a, &b}, 2,
                                                  config, monitor)),
          registry(std::make_shared<orders::postgres::Registry>(
              std::make_shared<pg::Loop>(config, monitor),
              orders::postgres::Registry::Options{{}, {}, sessions})) {}
    ~Threads() {
      sessions->Stop();
      busyA.reset();
      busyB.reset();
      threadA.join();
      threadB.join();
    }
    std::future<errs::Error> Register(boost::asio::io_context& io, int k) {
      return boost::asio::co_spawn(io, registry->Register({validNumber(k), {{"kettle", 10}}}),
                                   boost::asio::use_future);
    }
  } threads(config());
  pg::Conn locker = pgtest::Connect(config());
  ASSERT_TRUE(locker.Exec("BEGIN").ok());
  ASSERT_TRUE(locker.Exec("LOCK TABLE orders IN EXCLUSIVE MODE").ok());
  std::vector<std::future<errs::Error>> registered;
  // One insert goes out at once on the first thread's session; enough
  // registrations for a second wait on the other thread, which sends them
  // beside it; then a few wait with both inserts in flight.
  registered.push_back(threads.Register(threads.a, 1));
  ASSERT_TRUE(pgtest::AwaitLockWait(locker, "orders")) << "the first insert never waited";
  for (int k = 2; k <= 65; ++k) registered.push_back(threads.Register(threads.b, k));
  ASSERT_TRUE(pgtest::AwaitLockWait(locker, "orders", 2)) << "no second insert went out";
  for (int k = 66; k <= 68; ++k) registered.push_back(threads.Register(threads.a, k));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(locker.Exec("ROLLBACK").ok());
  for (std::size_t i = 0; i < registered.size(); ++i) {
    ASSERT_EQ(registered[i].wait_for(5s), std::future_status::ready) << i + 1;
    const errs::Error err = registered[i].get();
    EXPECT_FALSE(err) << i + 1 << ": " << err.message();
  }
  Node reader(config());
  for (int k = 1; k <= 68; ++k) EXPECT_TRUE(reader.Lookup(validNumber(k))) << k;
}

// A rule whose 200 came before an order was submitted applies to that order,
// even when both were registered on another instance just after this one's
// calculator brought its rules up to date.
TEST_F(PostgresRegistry, ARuleRegisteredBeforeAnOrderAppliesToIt) {
  Node other(config());
  bool first = true;
  Node node(config(), false, [&] {
    if (!first) return;
    first = false;
    ASSERT_FALSE(other.rules->RegisterMechanic(
        context::Context(),
        std::make_shared<accruals::Mechanic>(accruals::Mechanic{"late", 5, "pt"})));
    ASSERT_FALSE(other.Register({validNumber(2), {{"late rule's good", 1}}}));
  });
  ASSERT_FALSE(node.Register({validNumber(1), {}}));
  node.StartCalculator();
  auto acc = node.WaitForFinal(validNumber(2));
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->Status, "PROCESSED");
  EXPECT_EQ(acc->Accrual, 5);
}

// The numbers of the batch node's calculator side claims within the given
// time; none when there was nothing it could take.
std::vector<std::string> ClaimWithin(Node& node, std::chrono::milliseconds window) {
  context::Context ctx;
  std::vector<orders::Claim> batch;
  auto taking =
      std::async(std::launch::async, [&] { return node.registry->TakeBatch(ctx, batch); });
  if (taking.wait_for(window) != std::future_status::ready) {
    ctx.Cancel();
    node.registry->Wake();
  }
  taking.get();
  std::vector<std::string> numbers;
  for (const orders::Claim& c : batch) numbers.push_back(c.order.Order);
  return numbers;
}

// Orders calculated as they arrive are stored final at once, with their exact
// accrual, and never left for a calculator; those that cannot be calculated
// from the rules cached (a look-up failed, or a rule was registered elsewhere
// since) wait for a calculator, which applies every rule registered before
// them.
TEST_F(PostgresRegistry, OrdersCalculatedOnArrivalAreFinalOnlyWithEveryEarlierRule) {
  Node other(config());
  Node node(config(), true);
  auto statusOf = [&](int k) {
    auto acc = node.Lookup(validNumber(k));
    return acc ? acc->Status : "absent";
  };
  ASSERT_FALSE(node.rules->RegisterMechanic(
      context::Context(),
      std::make_shared<accruals::Mechanic>(accruals::Mechanic{"kettle", 7.5f, "%"})));
  ASSERT_FALSE(node.Register({validNumber(1), {{"kettle", 133.7f}, {"nothing", 5}}}));
  ASSERT_FALSE(node.Register({validNumber(2), {{"unavailable", 1}}}));
  auto processed = node.Lookup(validNumber(1));
  ASSERT_TRUE(processed);
  EXPECT_EQ(processed->Status, "PROCESSED");
  const float expected = std::ceil(7.5f * (133.7f / 100.0f) * 100.0f) / 100.0f;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(processed->Accrual),
            std::bit_cast<std::uint32_t>(expected));
  EXPECT_EQ(statusOf(2), "REGISTERED");
  // Only the order whose look-up failed waits: any instance could take it, and
  // gives it back untouched.
  {
    context::Context ctx;
    std::vector<orders::Claim> batch;
    ASSERT_TRUE(other.registry->TakeBatch(ctx, batch));
    std::vector<std::string> claimed;
    for (const orders::Claim& c : batch) claimed.push_back(c.order.Order);
    EXPECT_EQ(claimed, std::vector<std::string>{validNumber(2)});
    other.registry->Release(std::move(batch));
    ctx.Cancel();
    EXPECT_FALSE(other.registry->TakeBatch(ctx, batch));
  }

  // Registered on the other instance: this one's cache has not seen it yet,
  // but its 200 came before the next orders were submitted.
  ASSERT_FALSE(other.rules->RegisterMechanic(
      context::Context(),
      std::make_shared<accruals::Mechanic>(accruals::Mechanic{"late", 5, "pt"})));
  ASSERT_FALSE(node.Register({validNumber(3), {{"late 3", 1}}}));
  ASSERT_FALSE(node.Register({validNumber(4), {{"late 4", 1}}}));
  EXPECT_EQ(statusOf(3), "REGISTERED");
  EXPECT_EQ(statusOf(4), "REGISTERED");

  // Its calculator takes them, with the rules brought up to date; from then on
  // orders are final at once again. The failed look-up fails the calculator
  // once more, and the order is finished once the store answers.
  std::promise<void> failedAgain;
  std::atomic<bool> calculating{false};
  node.store->onLookUp = [&](std::string_view description) {
    if (description == WatchedStore::kUnavailable && calculating.exchange(false))
      failedAgain.set_value();
  };
  calculating = true;
  node.StartCalculator();
  for (int k : {3, 4}) {
    auto late = node.WaitForFinal(validNumber(k));
    ASSERT_TRUE(late) << k;
    EXPECT_EQ(late->Status, "PROCESSED") << k;
    EXPECT_EQ(late->Accrual, 5) << k;
  }
  ASSERT_FALSE(node.Register({validNumber(5), {{"late 5", 1}}}));
  auto atOnce = node.Lookup(validNumber(5));
  ASSERT_TRUE(atOnce);
  EXPECT_EQ(atOnce->Status, "PROCESSED");
  EXPECT_EQ(atOnce->Accrual, 5);
  ASSERT_EQ(failedAgain.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_NE(statusOf(2), "PROCESSED");
  node.store->Recover();
  auto recovered = node.WaitForFinal(validNumber(2));
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->Status, "PROCESSED");
  EXPECT_EQ(recovered->Accrual, 0);
  // Nothing is left for anyone to calculate.
  EXPECT_EQ(ClaimWithin(other, 500ms), std::vector<std::string>{});
  node.StopCalculator();  // its hook uses this test's locals
}

// An instance whose calculator runs keeps the orders it registers for that
// calculator, leased to it from the start, so that no other instance takes
// them; when it stops, those its calculator had not taken are given back at
// once rather than when their lease runs out.
TEST_F(PostgresRegistry, OrdersKeptForTheCalculatorAreGivenBackWhenItStops) {
  Node node(config());
  Node other(config());
  ASSERT_FALSE(node.Register({validNumber(1), {}}));
  context::Context running;
  std::vector<orders::Claim> batch;
  ASSERT_TRUE(node.registry->TakeBatch(running, batch));  // from here on the calculator runs
  ASSERT_EQ(batch.size(), 1u);
  ASSERT_FALSE(node.Register({validNumber(2), {{"tv", 1}}}));
  EXPECT_EQ(node.Lookup(validNumber(2))->Status, "REGISTERED");
  EXPECT_EQ(ClaimWithin(other, 1500ms), std::vector<std::string>{});

  node.registry->Release(std::move(batch));
  running.Cancel();
  EXPECT_FALSE(node.registry->TakeBatch(running, batch));
  EXPECT_EQ(ClaimWithin(other, 4s), (std::vector{validNumber(1), validNumber(2)}));
}

// A calculator stopped in the middle of a batch finishes the order in hand and
// gives back at once both the rest of its batch and the orders kept for it
// that it had not taken.
TEST_F(PostgresRegistry, ACalculatorStoppedMidBatchGivesEverythingBackAtOnce) {
  Node node(config());
  Node other(config());
  std::promise<void> entered, resume;
  std::future<void> inSlowLookUp = entered.get_future();
  std::shared_future<void> resumed = resume.get_future().share();
  node.store->onLookUp = [&](std::string_view description) {
    if (description != "slow") return;
    entered.set_value();
    resumed.wait();
  };
  // Claimed together as one batch once the calculator starts.
  ASSERT_FALSE(node.Register({validNumber(1), {{"slow", 1}}}));
  ASSERT_FALSE(node.Register({validNumber(2), {{"tv", 1}}}));
  node.StartCalculator();
  inSlowLookUp.wait();
  for (int k = 3; k <= 4; ++k) ASSERT_FALSE(node.Register({validNumber(k), {{"tv", 1}}}));
  node.ctx.Cancel();
  node.registry->Wake();
  resume.set_value();
  node.StopCalculator();

  EXPECT_EQ(node.Lookup(validNumber(1))->Status, "PROCESSED");
  EXPECT_EQ(ClaimWithin(other, 3s), (std::vector{validNumber(2), validNumber(3), validNumber(4)}));
}

// An instance that dies holding claims, and orders it kept for its
// calculator: once their lease runs out, another instance takes and finishes
// them.
TEST_F(PostgresRegistry, ClaimsOfADeadInstanceAreTakenAgain) {
  auto dead = std::make_unique<Node>(config());
  for (int k = 1; k <= 3; ++k) ASSERT_FALSE(dead->Register({validNumber(k), {{"tv", 1}}}));
  std::vector<orders::Claim> batch;
  ASSERT_TRUE(dead->registry->TakeBatch(context::Context(), batch));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(dead->Lookup(validNumber(1))->Status, "PROCESSING");
  for (int k = 4; k <= 5; ++k) ASSERT_FALSE(dead->Register({validNumber(k), {{"tv", 1}}}));
  dead.reset();  // gone without a word, its claims still on the rows

  Node heir(config());
  heir.StartCalculator();
  for (int k = 1; k <= 5; ++k) {
    auto acc = heir.WaitForFinal(validNumber(k));
    ASSERT_TRUE(acc) << validNumber(k);
    EXPECT_EQ(acc->Status, "PROCESSED");
  }
}

// A database the first schema wrote is brought up to date with every order
// where it was: final records readable, a live claim left to its holder, and
// waiting orders and run-out claims taken by the next claim, oldest first.
TEST(PostgresRegistryUpgrade, OrdersKeepTheirStateAndTheirPlaceInTheQueue) {
  PGTEST_REQUIRE_DATABASE();
  pgtest::Schema schema;
  pg::Conn c = pgtest::Connect(schema.config());
  ASSERT_FALSE(migrations::Migrate(c, migrations::Schema().first(1)));
  struct Row {
    int k;
    const char* status;
    float accrual;
    const char* leaseUntil;  // SQL
  };
  const Row rows[] = {
      {1, "PROCESSED", 5.5f, "NULL"},
      {2, "REGISTERED", 0, "NULL"},
      {3, "PROCESSING", 0, "now() - interval '1 second'"},  // its instance died
      {4, "PROCESSING", 0, "now() + interval '1 hour'"},    // still held
      {5, "INVALID", 0, "NULL"},
      {6, "REGISTERED", 0, "NULL"},
  };
  const std::string goods = orders::postgres::EncodeGoods({{"tv", 1}});
  for (const Row& row : rows) {
    std::string sql =
        "INSERT INTO orders (number, goods, status, accrual, lease_owner, lease_until) "
        "VALUES ($1, $2, $3, $4, 'elsewhere', ";
    sql += row.leaseUntil;
    sql += ")";
    const std::string number = validNumber(row.k);
    ASSERT_TRUE(c.Exec(sql.c_str(),
                       pg::Params().Bytes(number).Bytes(goods).Text(row.status).Real(row.accrual))
                    .ok());
  }
  ASSERT_FALSE(migrations::Migrate(c));

  Node node(schema.config());
  auto first = node.Lookup(validNumber(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "PROCESSED");
  EXPECT_EQ(first->Accrual, 5.5f);
  EXPECT_EQ(node.Lookup(validNumber(4))->Status, "PROCESSING");
  EXPECT_EQ(node.Lookup(validNumber(5))->Status, "INVALID");
  std::vector<orders::Claim> batch;
  ASSERT_TRUE(node.registry->TakeBatch(context::Context(), batch));
  std::vector<std::string> claimed;
  for (const orders::Claim& cl : batch) claimed.push_back(cl.order.Order);
  EXPECT_EQ(claimed, (std::vector{validNumber(2), validNumber(3), validNumber(6)}));
  node.registry->Release(std::move(batch));
}

// Without a database, registrations and look-ups fail at once instead of
// waiting or crashing.
TEST(PostgresRegistryOffline, RequestsFailWithTheConnectionError) {
  pg::Config config = pgtest::Unreachable();
  config.connectTimeout = 1s;
  orders::postgres::Registry registry(
      std::make_shared<pg::Loop>(config, std::make_shared<pg::Monitor>()),
      orders::postgres::Registry::Options{});
  asio::io_context io;
  const std::string number = validNumber(1);  // outlives the look-up, which keeps a view
  auto registered = asio::co_spawn(io, registry.Register({number, {}}), asio::use_future);
  auto found = asio::co_spawn(io, registry.Lookup(number), asio::use_future);
  io.run();
  // The client is told no more than that: addresses and the server's words
  // stay out of answers.
  errs::Error refused = registered.get();
  EXPECT_TRUE(refused.Is(pg::ErrConnection));
  EXPECT_EQ(refused.message(), "database unavailable");
  errs::Error unread = found.get().err;
  EXPECT_TRUE(unread.Is(pg::ErrConnection));
  EXPECT_EQ(unread.message(), "database unavailable");
}

}  // namespace
}  // namespace accrual
