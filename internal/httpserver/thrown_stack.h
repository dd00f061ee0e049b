#pragma once

#include "internal/logger/stack.h"

namespace accrual::httpserver {

// Gives the stack of the latest exception raised on the calling thread.
// Capturing it means replacing the runtime's throw for the whole process,
// which is the executable's choice, not this library's: the service links a
// hook that does (cmd/accrual/throw_hook.cpp) and names its source here before
// main runs. Tests, fuzzers and tools that link only the library throw
// through the runtime untouched.
using ThrownFramesSource = const logger::Frames& (*)();

// Sets where ThrownFrames reads from; safe from a static initialiser.
void SetThrownFramesSource(ThrownFramesSource source);

// The call stack at which the latest exception raised on this thread was
// thrown, captured before any unwinding: a handler's failure report names the
// function that threw, not only the frames that caught it. An exception
// carried across coroutine frames and rethrown (std::rethrow_exception) is not
// thrown anew, so the stack of its first throw stays. No frames when no hook
// is linked.
const logger::Frames& ThrownFrames();

}  // namespace accrual::httpserver
