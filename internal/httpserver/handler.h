#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "internal/pkg/context/context.h"
#include "internal/pkg/errs/errs.h"

namespace accrual::httpserver {

// ErrBodyTooLarge is the failure of ReadBody for a body past the server's limit.
extern const errs::Error ErrBodyTooLarge;

// Request is the request a handler serves. It lives until the handler returns.
class Request {
 public:
  virtual ~Request() = default;

  virtual std::string_view Method() const = 0;
  // The request target as sent (path and query).
  virtual std::string_view Target() const = 0;
  // The first value of the named header (name matched ignoring ASCII case),
  // without surrounding white space; empty when absent.
  virtual std::string_view Header(std::string_view name) const = 0;
  // The named route parameter, as routed; empty when the route has none.
  virtual std::string_view PathValue(std::string_view name) const = 0;
  // Reads the whole body, first telling a client that waits for it to go on
  // (100 Continue). Fails with ErrBodyTooLarge past the body limit, without
  // keeping more than the limit in memory, or with the read error. The body
  // is the connection's buffer, kept for the next request: it stays valid
  // until the handler returns.
  virtual boost::asio::awaitable<errs::Result<std::string_view>> ReadBody() = 0;
  // Cancelled when the request is abandoned.
  virtual const context::Context& Context() const = 0;
};

// ResponseWriter collects a handler's answer; the server sends it when the
// handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Sets a header, replacing an earlier value; ignored once the status is fixed.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Fixes the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body, fixing status 200 first when none was fixed. A body
  // written for a status that allows none (204) is dropped.
  virtual void Write(std::string_view data) = 0;
};

// A request handler. An exception escaping it becomes an empty 500 answer.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// Answers with status and message in the error form: "Content-Type:
// text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", and the
// message with a newline as the body (no body for 204).
void Error(ResponseWriter& w, std::string_view message, int status);

}  // namespace accrual::httpserver
