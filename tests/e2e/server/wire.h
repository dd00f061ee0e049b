#pragma once

#include <regex>
#include <string>
#include <string_view>

namespace accrual::wire {

// A request head with a Host header and any extra header lines.
inline std::string request(std::string_view method, std::string_view target,
                           std::string_view extra = "") {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: x\r\n");
  r.append(extra).append("\r\n");
  return r;
}

// Whether the last line of err is the fatal line carrying message.
inline bool endsWithFatalLine(const std::string& err, std::string_view message) {
  const std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} unexpected error: (.*)\n$");
  std::smatch m;
  auto nl = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
  std::string last = nl == std::string::npos ? err : err.substr(nl + 1);
  if (!std::regex_match(last, m, line)) return false;
  return m[1].str().find(message) != std::string::npos;
}

}  // namespace accrual::wire
