#pragma once

#include "internal/logger/stack.h"

namespace httpserver {

// The call stack at which the latest exception raised on this thread was
// thrown, captured before any unwinding: a handler's failure report names the
// function that threw, not only the frames that caught it. An exception
// carried across coroutine frames and rethrown (std::rethrow_exception) is not
// thrown anew, so the stack of its first throw stays.
const logger::Frames& ThrownFrames();

}  // namespace httpserver
