#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tests/e2e/harness/httpclient/connection.h"
#include "tests/e2e/harness/httpclient/response.h"

namespace accrual::soak {

using Millis = std::chrono::milliseconds;

// The soak speaks to the service through the wire tests' client.
using httpclient::Connection;
using httpclient::FreePort;
using httpclient::ReadEnd;
using httpclient::Response;

// How every answer is read: as the service always sends them, HTTP/1.1 with
// each body framed by Content-Length; anything else counts as malformed.
inline constexpr httpclient::Expect kServiceAnswer{.strict = true};

// True when the peer closes within timeout without sending anything more.
bool ClosedQuietly(Connection& c, Millis timeout);

// A request with Host and, when a body is given or a content type is set,
// Content-Length. An empty contentType leaves the header out.
std::string BuildRequest(std::string_view method, std::string_view target,
                         std::string_view contentType = {}, std::string_view body = {});

}  // namespace accrual::soak
