// A real Prometheus server scraping the admin listener: what it reads back
// through its query API is what the service counted.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/admin/admin.h"

namespace accrual::e2e {
namespace {

using namespace std::chrono_literals;

// Prometheus on a free loopback port, scraping target every second, its data
// and log in a temporary folder; killed and removed on destruction, and
// killed with the test process should that end first.
class Prometheus {
 public:
  explicit Prometheus(uint16_t target) : port_(FreePort()) {
    char tmpl[] = "/tmp/accrual-prometheus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n"
        << "scrape_configs:\n  - job_name: accrual\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << target << "']\n";
    const std::string config = "--config.file=" + dir_ + "/prometheus.yml";
    const std::string data = "--storage.tsdb.path=" + dir_ + "/data";
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    const std::string log = dir_ + "/log";
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execlp("prometheus", "prometheus", config.c_str(), data.c_str(), listen.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Prometheus() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t port() const { return port_; }
  std::string Log() const {
    std::ifstream in(dir_ + "/log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  uint16_t port_;
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(AdminPrometheus, ReadsBackWhatWasCounted) {
  if (std::system("command -v prometheus >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "prometheus is not installed";
  AdminService s;
  const Headers json = {{"Content-Type", "application/json"}};
  for (std::string number : {"79927398713", "12345678903", "4561261212345467"}) {
    ASSERT_EQ(Do(s.service->port(), "POST", "/api/orders",
                 R"({"order":")" + number + R"(","goods":[]})", json)
                  .status,
              202);
  }
  Prometheus prometheus(s.adminPort);
  ASSERT_TRUE(WaitForPort(prometheus.port(), 60s)) << prometheus.Log();
  // The answer once a scrape has been stored: the instant vector's value.
  const std::string want = R"("job":"accrual"},"value":[)";
  std::string body;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    auto r = TryDo(prometheus.port(), "GET", "/api/v1/query?query=accrual_orders_accepted_total");
    if (!r || r->status != 200) continue;
    body = r->body;
    if (body.find(want) != std::string::npos) break;
  }
  auto at = body.find(want);
  ASSERT_NE(at, std::string::npos) << body << "\n" << prometheus.Log();
  // [<time>,"<value>"]
  auto comma = body.find(',', at + want.size());
  ASSERT_NE(comma, std::string::npos) << body;
  EXPECT_EQ(body.substr(comma + 1, 4), R"("3"])") << body;
}

}  // namespace
}  // namespace accrual::e2e
