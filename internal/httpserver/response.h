#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpserver/handler.h"

namespace accrual::httpserver {

// ResponseBuffer collects a handler's answer. It belongs to a connection and
// is reset for each request, keeping the capacity of its strings: header
// slots are reused in place.
class ResponseBuffer final : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  void Reset() {
    status_ = 0;
    used_ = 0;
    body_.clear();
  }
  int status() const { return status_ == 0 ? 200 : status_; }
  std::string_view body() const { return body_; }

  // Appends the whole answer, status line to body, to out. keepAlive tells
  // whether the connection goes on; head leaves the body out.
  void Render(std::string& out, int version, bool head, bool keepAlive) const;

 private:
  int status_ = 0;
  std::size_t used_ = 0;  // header slots in use
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

// Appends an answer with the given status, no headers of a handler and an
// empty body: what a handler that failed gets.
void RenderEmpty(std::string& out, int version, int status, bool keepAlive);

// An answer sent on the server's own account, before any handler: status,
// "Content-Type: text/plain; charset=utf-8", text as the body (announced but
// left out when answering a HEAD request), and "Connection: close".
std::string PlainAnswer(int status, std::string_view text, bool head = false);

}  // namespace accrual::httpserver
