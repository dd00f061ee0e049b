/*
 * Adds two helpers to the shared HTTP client: one composes a request as text, the other tests for
 * a close without surplus bytes.
 */
#include "tools/soak/connection.h"

namespace accrual::soak {

bool ClosedQuietly(Connection& c, Millis timeout) {
  // The second look at the buffer catches bytes that entered it during the wait.
  return c.buffered().empty() && c.ClosedByPeer(timeout) && c.buffered().empty();
}

std::string BuildRequest(std::string_view method, std::string_view target,
                         std::string_view contentType, std::string_view body) {
  std::string out;
  out.reserve(128 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  if (!contentType.empty()) out.append("Content-Type: ").append(contentType).append("\r\n");
  // A POST without a body still announces a length of 0.
  if (!body.empty() || !contentType.empty() || method == "POST")
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

}  // namespace accrual::soak
