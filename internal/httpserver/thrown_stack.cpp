#include "internal/httpserver/thrown_stack.h"

#include <atomic>

namespace accrual::httpserver {
namespace {

// Constant-initialised, so that a hook's static initialiser may set it
// whatever the order in which units start.
constinit std::atomic<ThrownFramesSource> source{nullptr};
constinit const logger::Frames none{};

}  // namespace

void SetThrownFramesSource(ThrownFramesSource s) { source.store(s, std::memory_order_release); }

const logger::Frames& ThrownFrames() {
  ThrownFramesSource s = source.load(std::memory_order_acquire);
  return s ? s() : none;
}

}  // namespace accrual::httpserver
