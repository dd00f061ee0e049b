// Every C++ throw goes through __cxa_throw, from our code, from libstdc++ and
// from any library: defining it here puts this hook in front of the runtime's,
// which it then calls. Capturing costs a walk of the stack per throw and no
// allocation; exceptions are not on any hot path of this server. The hook
// replaces the throw of the whole process, so it lives with the executable
// and never in a library that others link.
#include <dlfcn.h>

#include "internal/httpserver/thrown_stack.h"
#include "internal/logger/stack.h"

namespace accrual {
namespace {

thread_local logger::Frames thrownFrames;

using CxaThrow = void (*)(void*, void*, void (*)(void*));

CxaThrow runtimeThrow() {
  static const CxaThrow next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

const logger::Frames& thrown() { return thrownFrames; }

// Named before main runs, so that no failure report can come before it.
[[maybe_unused]] const bool named = (httpserver::SetThrownFramesSource(&thrown), true);

}  // namespace
}  // namespace accrual

// The type of the second parameter is std::type_info*; libstdc++'s own headers
// declare it as void*, and both are passed alike.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  accrual::logger::CaptureFrames(accrual::thrownFrames);
  accrual::runtimeThrow()(object, type, destroy);
  __builtin_unreachable();
}
