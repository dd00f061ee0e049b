#pragma once

#include <string>

namespace accrual::logger {

// Frames is a captured call stack: return addresses, innermost first. It holds
// no heap memory, so it can be filled where allocating is unwelcome (while an
// exception is being raised).
struct Frames {
  static constexpr int kMax = 64;
  void* pc[kMax];
  int size = 0;
};

// Fills out with the stack of the calling function, its own frame first.
void CaptureFrames(Frames& out);

// One frame per entry, from first to last: the function's name (demangled;
// "??" when unknown), a newline and a tab, then the module and offset that
// locate it. Entries are separated by a newline.
std::string DescribeFrames(void* const* pc, int n);

}  // namespace accrual::logger
