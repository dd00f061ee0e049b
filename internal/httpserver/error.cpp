/*
 * Writes a plain-text error answer; both headers come before WriteHeader because SetHeader is
 * ignored once the status is fixed.
 */
#include "internal/httpserver/handler.h"

namespace accrual::httpserver {

const errs::Error ErrBodyTooLarge = errs::Error::New("request body too large");

void Error(ResponseWriter& w, std::string_view message, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

}  // namespace accrual::httpserver
