#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "internal/httpserver/handler.h"
#include "internal/pkg/errs/errs.h"

namespace accrual::app {

// Decodes a request body into the record the caller holds.
using BodyDecoder = std::function<errs::Error(std::string_view body)>;

// Takes in a JSON request body: checks the content type, reads the body and
// decodes it. Returns false when it has already answered the failure.
boost::asio::awaitable<bool> readJSONBody(httpserver::ResponseWriter& w, httpserver::Request& r,
                                          const BodyDecoder& decode);

}  // namespace accrual::app
