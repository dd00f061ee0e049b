/*
 * Runs the service binary as a child process for a test, can put a checking proxy in front of it,
 * and talks to it over raw connections. The Service constructor calls start, again on another port
 * if the chosen one was taken, and the child's stderr goes to a temporary file that the waiting
 * methods reread and the destructor searches for sanitizer reports. Once the child is reaped,
 * exited_ and status_ stand for it, so its old pid is neither signalled nor waited for again. Conn
 * sends and reads bytes and looks up the other end in the kernel's socket table, while Do and
 * TryDo each make one request on a fresh Conn.
 */
#include "tests/e2e/harness/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/pkg/text/ascii.h"

extern char** environ;

namespace accrual::e2e {

namespace {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The timeout message in ReadResponse spells this limit out as 15 s, so the two change together.
constexpr Millis kReadTimeout(15000);

// Whether something accepts connections on the loopback port now.
bool accepting(uint16_t port) { return httpclient::Connection::Open(port).connected(); }

// Whether the test gave the service a database of its own choosing.
bool namesDatabase(const ServiceOptions& opts) {
  // Only the test's own options are looked at: start drops a DATABASE_URI inherited from the
  // environment.
  for (const auto& [k, v] : opts.env)
    if (k == "DATABASE_URI") return true;
  for (const auto& a : opts.args)
    if (a == "-d" || a.starts_with("-d=") || a == "--d" || a.starts_with("--d=")) return true;
  return false;
}

// The command that puts a checking proxy in front of each service; empty for
// none.
std::string proxyCommand() {
  const char* command = std::getenv("ACCRUAL_E2E_PROXY");
  return command == nullptr ? std::string() : std::string(command);
}

// The search resumes after the inserted text, so a replacement that contains what is not replaced
// again. what must not be empty, as it would match at every position without end.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Whether process pid holds a socket listening on port, as the kernel's
// tables of sockets and the process's descriptors show.
bool listensOn(pid_t pid, uint16_t port) {
  // Ports stand in the table as four upper-case hex digits: 8080 gives ":1F90", six bytes with the
  // terminator.
  char local[8];
  std::snprintf(local, sizeof local, ":%04X", port);
  std::vector<std::string> sockets;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is a listening socket. Its inode is the link between the two sources: a
      // descriptor of that socket is a symlink reading "socket:[inode]".
      if (state == "0A" && address.ends_with(local)) sockets.push_back("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return false;
  // With ec, a process already gone gives an empty listing and a descriptor closed meanwhile an
  // empty target, rather than an exception.
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    for (const std::string& s : sockets) {
      if (target == s) return true;
    }
  }
  return false;
}

}  // namespace

Service::Service(ServiceOptions opts) {
  if (::testing::Test::IsSkipped()) return;
  // A port picked here may be taken by another test's process before the
  // service binds it: then it is tried again on another.
  const bool ownPort = opts.address.empty();
  for (int attempt = 1;; ++attempt) {
    const Started started = start(opts);
    if (started == Started::kListening || started == Started::kNotWaited) return;
    const bool taken =
        started == Started::kExited && Stderr().find("address already in use") != std::string::npos;
    // Only a port picked here is replaced, and only when the child exited complaining of the
    // address. The fifth such failure, like a timeout or any other exit, fails the test.
    if (!(ownPort && taken && attempt < 5)) {
      if (started == Started::kExited) {
        ADD_FAILURE() << "service exited with " << status_ << " before listening:\n" << Stderr();
      } else {
        ADD_FAILURE() << "service did not listen on port " << port_ << ":\n" << Stderr();
      }
      return;
    }
    ::unlink(stderrPath_.c_str());
    // The next start makes a stderr file of its own, and the new child must not pass for the
    // exited one.
    exited_ = false;
  }
}

// Makes one attempt: sets port_ and stderrPath_, forks the service and, unless wait_ready is off,
// waits up to 10 s for it to listen. It reports the outcome without failing the test, so that the
// constructor can decide on another attempt.
Service::Started Service::start(const ServiceOptions& opts) {
  std::string address = opts.address;
  if (address.empty()) {
    port_ = FreePort();
    address = "127.0.0.1:" + std::to_string(port_);
  } else if (auto colon = address.rfind(':'); colon != std::string::npos) {
    // The port is what follows the last colon, so "[::1]:8080" gives 8080.
    port_ = static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1));
  }
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char path[] = "/tmp/accrual-e2e-stderr-XXXXXX";
  int errFd = ::mkstemp(path);
  stderrPath_ = path;

  std::vector<std::string> args = {ACCRUAL_BINARY, "-a", address};
  const Database* database = opts.database;
  // A database given in the options comes first. Otherwise database mode makes one for this
  // Service, kept in ownDatabase_ so that a further attempt works on the same schema.
  if (database == nullptr && DatabaseMode() && !namesDatabase(opts) && !ownDatabase_) {
    ownDatabase_ = std::make_unique<Database>();
  }
  if (database == nullptr) database = ownDatabase_.get();
  if (database != nullptr) args.insert(args.end(), {"-d", database->conninfo()});
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env;
  // The service inherits the test's environment except for these settings, so a value exported in
  // the developer's shell does not change what a test sees. Those the test wants come from
  // opts.env.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("RUN_ADDRESS=") || entry.starts_with("DATABASE_URI=") ||
        entry.starts_with("LOG_LEVEL=") || entry.starts_with("QUEUE_MEMORY_MIB=") ||
        entry.starts_with("IO_THREADS="))
      continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  // These arrays point into the strings of args and env, which must not change from here on. They
  // are built before the fork because the child of a process with several threads should not
  // allocate memory before exec.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  // If exec fails the child ends with 127, which the loop below reports as an exit before
  // listening.
  if (pid_ == 0) {
    ::dup2(errFd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    // Set in the child, so the test process keeps its own limit. Soft and hard limits are equal,
    // so an unprivileged service cannot raise it again.
    if (opts.max_open_files > 0) {
      rlimit lim{static_cast<rlim_t>(opts.max_open_files),
                 static_cast<rlim_t>(opts.max_open_files)};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(errFd);
  const std::string proxy = proxyCommand();
  if (!opts.wait_ready) {
    if (!proxy.empty()) startProxy(proxy, false);
    return Started::kNotWaited;
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    // Listening, and by this process: not another's that holds the port.
    if (accepting(port_) && listensOn(pid_, port_)) {
      if (!proxy.empty()) startProxy(proxy, true);
      return Started::kListening;
    }
    // waitpid gives 0 while the child runs. Once it gives the pid the child is reaped, and exited_
    // has to be set along with it.
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // Death by a signal is told as a shell does: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return Started::kExited;
    }
    std::this_thread::sleep_for(Millis(10));
  }
  // The child is left running here, its stderr still readable; the destructor kills it.
  return Started::kTimedOut;
}

void Service::startProxy(const std::string& command, bool waitReady) {
  proxyPort_ = FreePort();
  // With exec the shell becomes the proxy instead of staying its parent, so proxyPid_ is the
  // proxy's own and SIGTERM reaches it.
  std::string line = "exec " + command;
  // With ports 40001 and 40002, "check {listen} {upstream}" becomes "check 40001 40002".
  replaceAll(line, "{listen}", std::to_string(proxyPort_));
  replaceAll(line, "{upstream}", std::to_string(port_));
  char path[] = "/tmp/accrual-e2e-proxy-XXXXXX";
  int logFd = ::mkstemp(path);
  proxyLogPath_ = path;
  proxyPid_ = ::fork();
  if (proxyPid_ == 0) {
    // A test process that dies leaves no proxy behind listening.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(logFd);
  if (!waitReady) return;
  // A proxy on a loaded machine may take seconds to load its document.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (accepting(proxyPort_)) return;
    if (::waitpid(proxyPid_, nullptr, WNOHANG) == proxyPid_) {
      // Already reaped, so stopProxy must not signal this pid. The log path stays set, and
      // stopProxy still reads the log for violations.
      proxyPid_ = -1;
      std::ifstream in(proxyLogPath_);
      std::stringstream log;
      log << in.rdbuf();
      ADD_FAILURE() << "proxy exited before listening: " << line << "\n" << log.str();
      return;
    }
    std::this_thread::sleep_for(Millis(20));
  }
  ADD_FAILURE() << "proxy did not listen on port " << proxyPort_ << ": " << line;
}

// Stops the proxy, letting it finish the checks it still runs, and fails the
// test with every violation it reported.
void Service::stopProxy() {
  if (proxyPid_ > 0) {
    ::kill(proxyPid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (::waitpid(proxyPid_, nullptr, WNOHANG) != proxyPid_) {
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "proxy did not stop within 10 s of SIGTERM";
        ::kill(proxyPid_, SIGKILL);
        ::waitpid(proxyPid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(Millis(5));
    }
    proxyPid_ = -1;
  }
  // An empty path means that no proxy was started, so there is no log to read.
  if (proxyLogPath_.empty()) return;
  std::ifstream in(proxyLogPath_);
  std::string violations;
  bool inViolation = false;
  for (std::string line; std::getline(in, line);) {
    // A violation's own detail lines are indented under it.
    if (text::LowerAscii(line).find("violation:") != std::string::npos) {
      // A line with the mark opens a block, indented lines continue it and any other line closes
      // it. Of "violation: status", "  got 418", "done", the first two are kept; an indented line
      // outside a block is passed over.
      inViolation = true;
    } else if (!(inViolation && line.starts_with(" "))) {
      inViolation = false;
    }
    if (inViolation) violations += line + "\n";
  }
  if (!violations.empty())
    ADD_FAILURE() << "the proxy found answers the API document does not describe:\n" << violations;
  ::unlink(proxyLogPath_.c_str());
}

// The proxy goes first, while the service behind it has not yet been killed here. Stderr is read
// only after the child is gone, when nothing more can be added to it.
Service::~Service() {
  stopProxy();
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A sanitizer's report in the service fails the test that ran it, even when
  // the report did not stop the process.
  std::string err = Stderr();
  // SIGKILL leaves no time for a report made at exit, such as LeakSanitizer's. A test that wants
  // that check ends the service with Signal and Wait before this point.
  for (std::string_view mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                "WARNING: ThreadSanitizer", "runtime error: "}) {
    if (err.find(mark) != std::string::npos) ADD_FAILURE() << "sanitizer report:\n" << err;
  }
  if (!stderrPath_.empty()) ::unlink(stderrPath_.c_str());
}

void Service::Signal(int sig) {
  // The kernel may give a reaped pid to another process, which must not get the signal.
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

// Gives the exit status, or -1 while the child still runs, which no real status equals. A timeout
// of zero looks exactly once, and later calls give the remembered status.
int Service::Wait(std::chrono::seconds timeout) {
  if (exited_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(Millis(5));
  }
}

std::string Service::Stderr() const {
  std::ifstream in(stderrPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole output is searched each time, so a text logged before the call matches at once. This
// cannot wait for a second occurrence of the same line.
bool Service::WaitForStderr(std::string_view text, Millis timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Stderr().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(10));
  }
}

Conn::Conn(uint16_t port, bool quiet) : conn_(httpclient::Connection::Open(port)), quiet_(quiet) {
  if (!conn_.connected())
    fail("connect to port " + std::to_string(port) + ": " + std::strerror(conn_.error()));
}

// A quiet connection only records the failure, for the caller to ask failed().
void Conn::fail(const std::string& what) {
  failed_ = true;
  if (!quiet_) ADD_FAILURE() << what;
}

Conn::~Conn() { Close(); }

void Conn::Close() { conn_.Close(); }

bool Conn::Send(std::string_view raw) { return conn_.Send(raw); }

Response Conn::ReadResponse(bool head) {
  Response resp;
  // The answer to a HEAD request may announce a length but carries no body, so the reader has to
  // be told not to wait for one.
  const httpclient::ReadEnd end = conn_.Read(resp, kReadTimeout, {.head = head});
  if (end == httpclient::ReadEnd::kResponse) return resp;
  const char* what = end == httpclient::ReadEnd::kClosed    ? "closed before a response"
                     : end == httpclient::ReadEnd::kTimeout ? "no whole response within 15 s"
                                                            : "a malformed or cut-short response";
  fail(std::string(what) + "; got: " + std::string(conn_.buffered()));
  return Response{};
}

bool Conn::ClosedByPeer(Millis timeout) { return conn_.ClosedByPeer(timeout); }

namespace {

// Sends one request on c and reads its answer; sent tells whether the whole
// request went out.
Response exchange(Conn& c, uint16_t port, std::string_view method, std::string_view target,
                  std::string_view body, const Headers& headers, bool& sent) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false, hasLength = false;
  for (const auto& [k, v] : headers) {
    hasHost = hasHost || text::EqualFoldAscii(k, "Host");
    hasLength = hasLength || text::EqualFoldAscii(k, "Content-Length");
  }
  // Host and Content-Length are added only when the test gave none, in whatever case, so a test
  // can send values of its own, even false ones.
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!hasLength) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req.append(body);
  sent = c.Send(req);
  // The answer is read even after a failed send, since a server may refuse a request and close
  // before taking all of it.
  return c.ReadResponse(method == "HEAD");
}

}  // namespace

Response Do(uint16_t port, std::string_view method, std::string_view target, std::string_view body,
            Headers headers) {
  Conn c(port);
  bool sent = false;
  Response r = exchange(c, port, method, target, body, headers, sent);
  if (!sent) ADD_FAILURE() << "send failed";
  return r;
}

// Gives nothing, without failing the test, when the connection is refused, the request does not go
// out whole or no whole answer comes. An answer to a request only partly sent is dropped too.
std::optional<Response> TryDo(uint16_t port, std::string_view method, std::string_view target,
                              std::string_view body, Headers headers) {
  Conn c(port, /*quiet=*/true);
  if (!c.connected()) return std::nullopt;
  bool sent = false;
  Response r = exchange(c, port, method, target, body, headers, sent);
  if (!sent || c.failed()) return std::nullopt;
  return r;
}

std::string Conn::peerKey() const {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&self), &len) != 0) return {};
  len = sizeof peer;
  if (::getpeername(fd(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
  // The server's end is listed with its own port first, then ours:
  // "sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode".
  // Addresses are the kernel's 32-bit words in hex: 127.0.0.1 reads 0100007F.
  char want[32];
  // For a server on 8080 and our end on 40000 this is ":1F90 0100007F:9C40 ". Our own line has the
  // ports the other way round, so it does not match.
  std::snprintf(want, sizeof want, ":%04X 0100007F:%04X ", ntohs(peer.sin_port),
                ntohs(self.sin_port));
  return want;
}

// Only the IPv4 table is searched. Nothing is given when the connection is not listed.
std::optional<Conn::PeerSocket> Conn::findPeer(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    auto at = line.find(key);
    if (at == std::string::npos) continue;
    std::istringstream rest(line.substr(at + key.size()));
    std::string state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    rest >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    auto colon = queues.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The part after the colon is the receive queue in hex: "00000000:0000001A" means 26 bytes
    // unread. The inode stays 0 until the server accepts the connection.
    return PeerSocket{std::stoul(queues.substr(colon + 1), nullptr, 16), inode != 0};
  }
  return std::nullopt;
}

std::optional<Conn::PeerSocket> Conn::peerSocket() const { return findPeer(peerKey()); }

bool Conn::WaitUntilPeerHolds(unsigned long unread, Millis timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto peer = peerSocket();
    // The count must match exactly, and bytes queued before the connection is accepted count as
    // well.
    if (peer && peer->unread == unread) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(2));
  }
}

bool Conn::Reset(Millis timeout) {
  // Taken before Close, because a closed descriptor no longer tells its addresses.
  const std::string key = peerKey();
  // Lingering switched on with a time of zero makes close send a reset instead of an orderly end.
  linger abort{1, 0};
  ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
  // A reset end leaves the kernel's table of connections.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Without a key the entry cannot be looked for, so the call runs to its timeout and gives
    // false rather than claim success.
    if (!key.empty() && !findPeer(key)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(2));
  }
}

bool Conn::WaitUntilPeerRead(Millis timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto peer = peerSocket();
    // An empty queue alone proves little: a connection nobody has accepted, with nothing sent on
    // it, shows zero too.
    if (peer && peer->accepted && peer->unread == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(2));
  }
}

// The kernel completes a connection before the server takes it, so being connected does not show
// that it was accepted; the peer's inode does.
bool Conn::WaitUntilAccepted(Millis timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto peer = peerSocket();
    if (peer && peer->accepted) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(2));
  }
}

// Any listener on the port will do, whichever process it belongs to. The probe that succeeds is a
// real connection the listener sees, and a timeout of zero gives false without probing.
bool WaitForPort(uint16_t port, Millis timeout) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;
       std::this_thread::sleep_for(Millis(5))) {
    if (accepting(port)) return true;
  }
  return false;
}

}  // namespace accrual::e2e
