// Hand-written: it must stay async-signal-safe, which rules out stdio, streams and Asio.
#pragma once

#include <string_view>

namespace accrual::text {

// Writes all of data to the descriptor, going on after a partial write or an
// interrupted call. False when a write fails (errno says why) or writes
// nothing. Async-signal-safe: it calls nothing but write(2), so a signal
// handler or a child between fork and exec may use it.
bool WriteAll(int fd, std::string_view data);

}  // namespace accrual::text
