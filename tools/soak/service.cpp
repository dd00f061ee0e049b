/*
 * Runs the service binary as a child process on a free local port, with its standard error in a
 * file. The constructor forks and executes; WaitReady() then polls until the service is up,
 * Signal() and Wait() stop it, and the destructor kills a child that is left. running() does the
 * reaping for all of them and keeps the exit status. The free functions at the end turn that
 * status and the log into text for the report.
 */
#include "tools/soak/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/pkg/text/write_all.h"
#include "tools/soak/connection.h"

extern char** environ;

namespace accrual::soak {

namespace {

using Clock = std::chrono::steady_clock;

// The child's environment: ours without the service's own settings, which
// would override the address given on the command line, plus LOG_LEVEL=info
// so that exactly the two life-cycle entries appear.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // The "=" belongs to the prefix, so a variable whose name merely begins like one of these is
    // kept.
    if (entry.starts_with("RUN_ADDRESS=") || entry.starts_with("DATABASE_URI=") ||
        entry.starts_with("LOG_LEVEL="))
      continue;
    env.emplace_back(entry);
  }
  env.emplace_back("LOG_LEVEL=info");
  return env;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& binary, const std::string& stderrPath)
    : port_(FreePort()), stderrPath_(stderrPath) {
  std::string address = "127.0.0.1:" + std::to_string(port_);
  std::vector<std::string> args = {binary, "-a", address};
  std::vector<std::string> env = childEnvironment();
  // These arrays point into args and env, which must stay unchanged until execve. They are built
  // before the fork because allocating in the child of a threaded process could hang on a lock
  // held by another thread.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Truncated so that WaitReady() cannot find the start message of an earlier run. The descriptors
  // close on exec, but their dup2 copies do not, so the child keeps just the three standard
  // streams.
  int errFd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (errFd < 0 || nullFd < 0) {
    if (errFd >= 0) ::close(errFd);
    if (nullFd >= 0) ::close(nullFd);
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(nullFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    ::execve(binary.c_str(), argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and stream buffers copied from
    // the parent, and the failure shows up as exit 127.
    text::WriteAll(STDERR_FILENO, "soak: cannot start the service binary\n");
    ::_exit(127);
  }
  ::close(errFd);
  ::close(nullFd);
  // A failed fork stores -1 here, which running() reports as not running.
  pid_ = pid;
}

ServiceProcess::~ServiceProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so that it does not remain a zombie.
    Wait(std::chrono::seconds(5));
  }
}

bool ServiceProcess::running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  // Returns 0 while the child lives. An exit can be collected only once, so the status is saved
  // and later calls do not ask again.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = status;
  }
  return !exited_;
}

bool ServiceProcess::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  bool accepting = false;
  while (Clock::now() < deadline && running()) {
    // Once a connect has succeeded no more are made; the loop then waits only for the log line. A
    // child that dies ends the loop early.
    if (!accepting) accepting = Connection::Open(port_).connected();
    if (accepting && Stderr().find("starting HTTP server") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ServiceProcess::Signal(int sig) {
  // A pid of 0 or -1 would signal a whole group of processes, and a reaped pid may already belong
  // to another one.
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

int ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A raw wait status, not an exit code: exit 3 is normally 768, which DescribeStatus() turns into
  // "exit 3". A child that never started gives -1, the same as a timeout.
  return exited_ ? status_ : -1;
}

std::string ServiceProcess::Stderr() const {
  // Reads the whole file anew on each call; if it cannot be opened the result is empty.
  std::ifstream in(stderrPath_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string DescribeStatus(int status) {
  if (status < 0) return "still running";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return "killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
  }
  return "status " + std::to_string(status);
}

std::vector<std::string> UnexpectedStderrLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // An entry must be one complete line in braces with a known message. Everything else is
    // reported, blank lines included.
    bool lifeCycle = line.starts_with("{") && line.ends_with("}") &&
                     (line.find(R"("msg":"starting HTTP server")") != std::string::npos ||
                      line.find(R"("msg":"shutting down gracefully")") != std::string::npos);
    if (!lifeCycle) out.push_back(line);
  }
  return out;
}

}  // namespace accrual::soak
