#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/logger/logger.h"

namespace accrual::pgtest {

// LogCapture sends the process-wide log, at debug level, to a temporary file
// for its life.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    logger::SetupTo(logger::Level::Debug, {fileno(file_), fileno(file_), {}});
  }
  ~LogCapture() {
    logger::Log.Install(nullptr);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

  // How many entries carry the message msg.
  int Count(std::string_view msg) const {
    const std::string text = Text(), needle = "\"msg\":\"" + std::string(msg) + "\"";
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::FILE* file_;
};

}  // namespace accrual::pgtest
