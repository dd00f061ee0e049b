#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace accrual::soak {

// ServiceProcess is the service binary running as our child on
// 127.0.0.1:port, its standard error written to a file that is read back at
// the end. The destructor kills a child that still runs.
class ServiceProcess {
 public:
  // Starts binary on a free loopback port; check running() afterwards.
  ServiceProcess(const std::string& binary, const std::string& stderrPath);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Whether the child has not exited yet (reaps it when it has).
  bool running();
  // Waits until the port accepts connections and the start entry is logged.
  bool WaitReady(std::chrono::milliseconds timeout);
  void Signal(int sig);
  // The wait status once the child has exited within timeout; -1 while it runs.
  int Wait(std::chrono::milliseconds timeout);
  // Everything the child wrote to standard error.
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string stderrPath_;
  bool exited_ = false;
  int status_ = 0;
};

// Words a wait status: "exit 0", "killed by signal 11".
std::string DescribeStatus(int status);

// Lines of the child's standard error that are not the service's two
// life-cycle log entries: a sanitizer report, a handler failure, a server
// diagnostic or anything else nobody expects in a clean run.
std::vector<std::string> UnexpectedStderrLines(const std::string& text);

}  // namespace accrual::soak
