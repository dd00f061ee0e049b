/*
 * Records return addresses first and turns them into text later: CaptureFrames only fills a fixed
 * array, while DescribeFrames does the costly, allocating work of looking up names. Each address
 * is looked up in two ways, through Boost for the function's name and through backtrace_symbols
 * for the module and offset. Either lookup may come back empty without the frame being lost.
 */
#include "internal/logger/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <boost/stacktrace/frame.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace accrual::logger {

void CaptureFrames(Frames& out) {
  out.size = backtrace(out.pc, Frames::kMax);
  // backtrace's own frame is not recorded; ours is, and is dropped here.
  if (out.size > 0) {
    for (int i = 1; i < out.size; ++i) out.pc[i - 1] = out.pc[i];
    --out.size;
  }
}

std::string DescribeFrames(void* const* pc, int n) {
  if (n <= 0) return {};
  char** symbols = backtrace_symbols(pc, n);
  std::string text;
  for (int i = 0; i < n; ++i) {
    std::string_view sym = symbols != nullptr ? symbols[i] : "";
    // The symbol table names functions that the dynamic one leaves out
    // (static ones, coroutine bodies); the dynamic one is the fallback.
    std::string function = boost::stacktrace::frame(pc[i]).name();
    std::string where(sym);
    // Glibc writes an entry as module(function+offset) [address], so "app(_Z3runv+0x1f) [0x...]"
    // turns where into "app+0x1f" and offers _Z3runv as the fallback name.
    size_t open = sym.find('(');
    size_t close = sym.find(')', open == std::string_view::npos ? 0 : open);
    if (open != std::string_view::npos && close != std::string_view::npos) {
      std::string_view inside = sym.substr(open + 1, close - open - 1);
      size_t plus = inside.rfind('+');
      std::string mangled(inside.substr(0, plus == std::string_view::npos ? inside.size() : plus));
      if (function.empty() && !mangled.empty()) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        function = status == 0 && demangled != nullptr ? demangled : mangled;
        std::free(demangled);
      }
      where = std::string(sym.substr(0, open));
      if (plus != std::string_view::npos) where += inside.substr(plus);
    }
    if (function.empty()) function = "??";
    if (symbols == nullptr) {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", pc[i]);
      where = addr;
    }
    if (!text.empty()) text += '\n';
    text += function;
    text += "\n\t";
    text += where;
  }
  // The strings lie in the same block as the array, so this one call releases them all.
  std::free(symbols);
  return text;
}

}  // namespace accrual::logger
