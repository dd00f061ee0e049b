#pragma once

// How the router reads a request's path, apart from the router so that its
// tests can reach it; nothing outside the router calls these.

#include <string>
#include <string_view>

#include "internal/pkg/errs/errs.h"

namespace accrual::httpserver::detail {

// The path the router matches target on: the decoded path when escaping it
// again the standard way gives back what was sent, else the path as sent. The
// result views target, or scratch when decoded into it; a path without escapes
// costs nothing. A broken escape routes as sent: the server refuses such
// requests before they reach a router.
std::string_view RoutingPath(std::string_view target, std::string& scratch);

// The same path as a copy, failing for a '%' not followed by two hex digits.
errs::Result<std::string> RoutingPath(std::string_view target);

}  // namespace accrual::httpserver::detail
