// What every fuzz target uses to report a broken promise: libFuzzer keeps the
// input of any run that aborts, and the replay runner stops on it just the same.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace accrual::fuzzcheck {

// Prints where and why the check failed, then aborts.
[[noreturn]] inline void Fail(const char* file, int line, const char* cond, std::string_view why) {
  std::fprintf(stderr, "%s:%d: check failed: %s: %.*s\n", file, line, cond,
               static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace accrual::fuzzcheck

// Aborts with why (anything convertible to std::string_view) unless cond holds.
#define FUZZ_CHECK(cond, why)                                                \
  do {                                                                       \
    if (!(cond)) ::accrual::fuzzcheck::Fail(__FILE__, __LINE__, #cond, why); \
  } while (0)
