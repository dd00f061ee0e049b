// Rule registrations per second through the database rule store, against the
// database named by ACCRUAL_TEST_DATABASE_URI:
//   scripts/with-postgres.sh build/bench/pg_bench
// Each registration is one transaction: the advisory lock, the insert, the
// commit, then the catch-up of this instance's cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/pkg/pg/loop.h"
#include "internal/pkg/pg/monitor.h"
#include "internal/store/accruals/postgres/store.h"
#include "internal/store/migrations/migrate.h"

namespace accrual {
namespace {

// One migrated schema of its own and one store on it for the whole run; the
// schema is dropped at exit.
class Database {
 public:
  static Database* Get() {
    static Database db;
    return db.store_ ? &db : nullptr;
  }
  accruals::postgres::Store& store() { return *store_; }
  // A match text no other registration of this run uses.
  std::string NextMatch() { return "rule#" + std::to_string(next_.fetch_add(1)); }

 private:
  Database() {
    const char* uri = std::getenv("ACCRUAL_TEST_DATABASE_URI");
    if (!uri || !*uri) return;
    admin_.conninfo = uri;
    schema_ = "bench" + std::to_string(getpid());
    pg::Conn c;
    if (c.Open(admin_) || !c.Exec(("CREATE SCHEMA " + schema_).c_str()).ok()) return;
    pg::Config config = admin_;
    config.overrides = {{"options", "-csearch_path=" + schema_}};
    pg::Conn in;
    if (in.Open(config) || migrations::Migrate(in)) return;
    store_ = accruals::postgres::Open(
                 config, std::make_shared<pg::Loop>(config, std::make_shared<pg::Monitor>()))
                 .value;
  }
  ~Database() {
    store_.reset();
    pg::Conn c;
    if (!schema_.empty() && !c.Open(admin_))
      c.Exec(("DROP SCHEMA " + schema_ + " CASCADE").c_str());
  }

  pg::Config admin_;
  std::string schema_;
  std::shared_ptr<accruals::postgres::Store> store_;
  std::atomic<long> next_{0};
};

// Each benchmark thread stands for a request handler that blocks on the store.
void BM_RegisterBlocking(benchmark::State& state) {
  Database* db = Database::Get();
  if (!db) {
    state.SkipWithError("set ACCRUAL_TEST_DATABASE_URI (scripts/with-postgres.sh)");
    return;
  }
  const context::Context ctx;
  for (auto _ : state) {
    auto rule =
        std::make_shared<const accruals::Mechanic>(accruals::Mechanic{db->NextMatch(), 5, "pt"});
    if (db->store().RegisterMechanic(ctx, rule)) state.SkipWithError("registration failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterBlocking)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// One I/O thread with the given number of coroutines registering at once
// through the store's awaitable, as the rule endpoint would.
void BM_RegisterAwaited(benchmark::State& state) {
  Database* db = Database::Get();
  if (!db) {
    state.SkipWithError("set ACCRUAL_TEST_DATABASE_URI (scripts/with-postgres.sh)");
    return;
  }
  const int inFlight = static_cast<int>(state.range(0));
  constexpr int kEach = 8;
  long failed = 0;
  for (auto _ : state) {
    boost::asio::io_context io(1);
    for (int i = 0; i < inFlight; ++i) {
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            for (int k = 0; k < kEach; ++k) {
              auto rule = std::make_shared<const accruals::Mechanic>(
                  accruals::Mechanic{db->NextMatch(), 5, "pt"});
              if (co_await db->store().Register(rule)) ++failed;
            }
          },
          boost::asio::detached);
    }
    io.run();
  }
  if (failed) state.SkipWithError("registrations failed");
  state.SetItemsProcessed(state.iterations() * inFlight * kEach);
}
BENCHMARK(BM_RegisterAwaited)->Arg(1)->Arg(4)->Arg(64)->UseRealTime();

}  // namespace
}  // namespace accrual

BENCHMARK_MAIN();
