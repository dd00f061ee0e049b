/*
 * Screens a request body for the order and goods handlers: media type, reading, emptiness, then
 * the caller's decoder, stopping at the first failure.
 */
#include "cmd/accrual/app/intake.h"

#include <string>

namespace accrual::app {

boost::asio::awaitable<bool> readJSONBody(httpserver::ResponseWriter& w, httpserver::Request& r,
                                          const BodyDecoder& decode) {
  // Only the bare media type is taken; the body is not read for any other.
  std::string_view contentType = r.Header("Content-Type");
  // The match is exact: "application/json; charset=utf-8" gets a 400.
  if (contentType != "application/json") {
    httpserver::Error(w, std::string("unsupported content type: ").append(contentType), 400);
    co_return false;
  }

  errs::Result<std::string_view> body = co_await r.ReadBody();
  // Tested before the general error check, which would otherwise turn an oversized body into a
  // 500.
  if (body.err.Is(httpserver::ErrBodyTooLarge)) {
    httpserver::Error(w, body.err.message(), 413);
    co_return false;
  }
  if (body.err) {
    httpserver::Error(w, "cannot read request body: " + body.err.message(), 500);
    co_return false;
  }
  // The decoder is never called with an empty body.
  if (body.value.empty()) {
    httpserver::Error(w, "valid body required", 400);
    co_return false;
  }

  if (errs::Error err = decode(body.value)) {
    httpserver::Error(w, "cannot decode JSON body: " + err.message(), 400);
    co_return false;
  }
  co_return true;
}

}  // namespace accrual::app
