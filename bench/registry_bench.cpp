// Micro-benchmarks of the order registry: resident memory per order and the
// cost of registering, updating and reading records, alone and from two
// threads. Run by hand: build/bench/registry_bench.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/accrual/models/models.h"
#include "internal/store/orders/inmemory/order_table.h"

namespace accrual {
namespace {

// Sixteen digits, as card-like order numbers usually are: one past what
// std::string keeps without a heap block.
std::string orderNumber(std::int64_t k) { return std::to_string(4000000000000000 + k * 7919); }

// Resident bytes of this process, from /proc/self/statm.
long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident bytes per order held by a table of n orders, numbers included. The
// table is filled in a child process of its own, so that memory freed by
// earlier benchmarks and kept by the allocator cannot hide its growth.
template <typename Fill>
void residentPerOrder(benchmark::State& state, const char* what, Fill fill) {
  const std::int64_t n = state.range(0);
  double perOrder = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    pid_t child = fork();
    if (child == 0) {
      std::vector<std::string> numbers;
      numbers.reserve(n);
      for (std::int64_t k = 0; k < n; ++k) numbers.push_back(orderNumber(k));
      long before = residentBytes();
      auto table = fill(numbers);
      double figure = double(residentBytes() - before) / double(n);
      benchmark::DoNotOptimize(table.get());
      ssize_t written = write(fds[1], &figure, sizeof figure);
      _exit(written == sizeof figure ? 0 : 1);
    }
    close(fds[1]);
    if (read(fds[0], &perOrder, sizeof perOrder) != sizeof perOrder) {
      state.SkipWithError("the child gave no figure");
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
  }
  state.counters["resident_bytes_per_order"] = perOrder;
  std::printf("%s: %.1f resident bytes per order at %lld orders\n", what, perOrder,
              static_cast<long long>(n));
}

void BM_ResidentPerOrder_OrderTable(benchmark::State& state) {
  residentPerOrder(state, "OrderTable", [](const std::vector<std::string>& numbers) {
    auto table = std::make_unique<orders::inmemory::OrderTable>();
    for (const std::string& n : numbers) table->Insert(n);
    for (const std::string& n : numbers) table->Set(n, orders::inmemory::Status::Processed, 85);
    return table;
  });
}
BENCHMARK(BM_ResidentPerOrder_OrderTable)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// What the registry held before: a node map of strings to full records.
void BM_ResidentPerOrder_StringMap(benchmark::State& state) {
  residentPerOrder(
      state, "unordered_map<string, Accrual>", [](const std::vector<std::string>& numbers) {
        auto map = std::make_unique<std::unordered_map<std::string, models::Accrual>>();
        for (const std::string& n : numbers) {
          (*map)[n] = models::Accrual{n, std::string(models::kStatusProcessed), 85};
        }
        return map;
      });
}
BENCHMARK(BM_ResidentPerOrder_StringMap)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Registration, then the calculator's two updates, of new orders.
void BM_RegisterAndFinish(benchmark::State& state) {
  // One table for every run, kept for the process; each thread of each run
  // registers numbers of its own.
  static orders::inmemory::OrderTable* const table = new orders::inmemory::OrderTable;
  static std::atomic<std::int64_t> nextBlock{0};
  std::int64_t k = nextBlock.fetch_add(100'000'000);
  for (auto _ : state) {
    std::string n = orderNumber(k++);
    benchmark::DoNotOptimize(table->Insert(n));
    table->Set(n, orders::inmemory::Status::Processing, 0);
    table->Set(n, orders::inmemory::Status::Processed, 85);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterAndFinish)->Threads(1)->Threads(2)->UseRealTime();

// Look-ups of known numbers, as GET /api/orders/{number} makes them.
void BM_Find(benchmark::State& state) {
  static orders::inmemory::OrderTable* table = [] {
    auto* t = new orders::inmemory::OrderTable;
    for (std::int64_t k = 0; k < 100'000; ++k) t->Insert(orderNumber(k));
    return t;
  }();
  std::int64_t k = state.thread_index();
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->Find(orderNumber(k % 100'000)));
    k += 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Find)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace accrual

BENCHMARK_MAIN();
