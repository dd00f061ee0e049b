// The admin listener's scrape after known traffic on the main listener: the
// counters say exactly what was sent, and Prometheus' own linter accepts the
// text.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/admin/admin.h"

namespace accrual::e2e {
namespace {

const Headers kJSON = {{"Content-Type", "application/json"}};

// The samples of a scrape by series as written ("name{labels}"); fails the
// test on a line that is neither a comment nor a sample.
std::map<std::string, double> parseSamples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    std::string value = line.substr(space + 1);
    out[line.substr(0, space)] = value == "+Inf" ? 1e308 : std::strtod(value.c_str(), nullptr);
  }
  return out;
}

// Sends the known traffic: every kind of answer the counters tell apart.
void sendKnownTraffic(uint16_t port) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Do(port, "GET", "/api/orders/12345678903").status, 204);
  ASSERT_EQ(
      Do(port, "POST", "/api/goods", R"({"match":"kettle","reward":10,"reward_type":"%"})", kJSON)
          .status,
      200);
  ASSERT_EQ(Do(port, "POST", "/api/orders", R"({"order":"79927398713","goods":[]})", kJSON).status,
            202);
  ASSERT_EQ(Do(port, "POST", "/api/orders", "not json", kJSON).status, 400);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Do(port, "GET", "/nothing").status, 404);
  ASSERT_EQ(Do(port, "DELETE", "/api/goods").status, 405);
}

TEST(AdminMetrics, CountersMatchKnownTraffic) {
  AdminService s;
  sendKnownTraffic(s.service->port());
  Conn held(s.service->port());
  ASSERT_TRUE(held.WaitUntilAccepted(std::chrono::seconds(5)));

  Response r = s.Admin("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, double> got = parseSamples(r.body);

  const std::string req = "accrual_http_requests_total";
  const std::string dur = "accrual_http_request_duration_seconds";
  const std::pair<std::string, double> want[] = {
      {req + R"({route="/api/orders/{number}",method="GET",status="204"})", 3},
      {req + R"({route="/api/goods",method="POST",status="200"})", 1},
      {req + R"({route="/api/orders",method="POST",status="202"})", 1},
      {req + R"({route="/api/orders",method="POST",status="400"})", 1},
      {req + R"({route="unmatched",method="GET",status="404"})", 2},
      {req + R"({route="unmatched",method="DELETE",status="405"})", 1},
      {dur + R"(_count{route="/api/orders/{number}"})", 3},
      {dur + R"(_bucket{route="/api/orders/{number}",le="+Inf"})", 3},
      {dur + R"(_count{route="/api/orders"})", 2},
      {dur + R"(_count{route="unmatched"})", 3},
      {"accrual_orders_accepted_total", 1},
      {"accrual_rules_registered_total", 1},
      {"accrual_http_requests_in_flight", 0},
      {"accrual_http_requests_untabled_total", 0},
      {R"(accrual_build_info{version=")" ACCRUAL_VERSION R"("})", 1},
  };
  for (const auto& [series, value] : want) {
    auto it = got.find(series);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << series << "\n" << r.body;
      continue;
    }
    EXPECT_EQ(it->second, value) << series;
  }
  // Only the requests above were counted.
  double total = 0;
  for (const auto& [series, value] : got)
    if (series.rfind(req + "{", 0) == 0) total += value;
  EXPECT_EQ(total, 9);

  EXPECT_GE(got["accrual_http_open_connections"], 1);  // the one held open
  EXPECT_GT(got["process_resident_memory_bytes"], 0);
  EXPECT_GT(got["process_open_fds"], 0);
  EXPECT_GT(got["process_max_fds"], 0);
  EXPECT_GE(got["process_cpu_seconds_total"], 0);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(got["process_start_time_seconds"], now, 120);
}

// base followed by its Luhn check digit.
std::string withCheckDigit(std::string base) {
  int sum = 0;
  for (std::size_t i = 0; i < base.size(); ++i) {
    int d = base[base.size() - 1 - i] - '0';
    if (i % 2 == 0) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  return base + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Scrapes until done holds for the samples, for figures that background work
// fills in; the last scrape's samples either way.
template <typename Done>
std::map<std::string, double> scrapeUntil(AdminService& s, Done done) {
  std::map<std::string, double> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    Response r = s.Admin("/metrics");
    EXPECT_EQ(r.status, 200);
    got = parseSamples(r.body);
    if (done(got)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return got;
}

// The order figures follow the orders to their final status: each one
// counted once, with its time from the 202 to the end, and nothing left
// waiting; rules registered past what a look-up scans one by one are merged
// into the index, and the merges timed. With a database, every registration
// went through a commit group.
TEST(AdminMetrics, OrderAndIndexFiguresFollowTheWork) {
  AdminService s;
  const uint16_t port = s.service->port();
  constexpr int kRules = 100;
  for (int i = 0; i < kRules; ++i) {
    std::string rule =
        R"({"match":"good)" + std::to_string(i) + R"(","reward":5,"reward_type":"pt"})";
    ASSERT_EQ(Do(port, "POST", "/api/goods", rule, kJSON).status, 200);
  }
  constexpr int kOrders = 3;
  std::vector<std::string> numbers;
  for (int i = 0; i < kOrders; ++i) {
    numbers.push_back(withCheckDigit("7700" + std::to_string(1000 + i)));
    std::string order = R"({"order":")" + numbers.back() +
                        R"(","goods":[{"description":"a good7 here","price":10}]})";
    ASSERT_EQ(Do(port, "POST", "/api/orders", order, kJSON).status, 202);
  }
  for (const std::string& n : numbers) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Response r;
    do {
      r = Do(port, "GET", "/api/orders/" + n);
      if (r.body.find("PROCESSED") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_NE(r.body.find(R"("accrual":5)"), std::string::npos) << r.body;
  }

  const std::string merges = "accrual_rule_index_merge_duration_seconds";
  auto got = scrapeUntil(s, [&](auto& g) { return g[merges + "_count"] >= 1; });
  EXPECT_EQ(got[R"(accrual_orders_final_total{status="PROCESSED"})"], kOrders);
  EXPECT_EQ(got[R"(accrual_orders_final_total{status="INVALID"})"], 0);
  const std::string toFinal = "accrual_order_time_to_final_seconds";
  EXPECT_EQ(got[toFinal + "_count"], kOrders);
  EXPECT_EQ(got[toFinal + R"(_bucket{le="+Inf"})"], kOrders);
  EXPECT_EQ(got[toFinal + R"(_bucket{le="10"})"], kOrders);  // each polled final within 10 s
  EXPECT_EQ(got["accrual_calculator_queue_orders"], 0);
  EXPECT_GE(got[merges + "_count"], 1);
  EXPECT_EQ(got[merges + R"(_bucket{le="+Inf"})"], got[merges + "_count"]);

  if (DatabaseMode()) {
    // This instance committed each registration once, in some grouping.
    EXPECT_EQ(got["accrual_database_commit_group_orders_sum"], kOrders);
    EXPECT_GE(got["accrual_database_connections"], 1);
    EXPECT_GT(got["accrual_database_round_trip_seconds_count"], 0);
    EXPECT_EQ(got[R"(accrual_database_errors_total{kind="other"})"], 0);
    EXPECT_EQ(got["accrual_database_leases_taken_over_total"], 0);
  } else {
    EXPECT_EQ(got.count("accrual_database_connections"), 0u);
  }
}

// promtool's exit status for the scrape written to a file, or -1 when
// promtool is not installed.
int promtoolCheck(const std::string& scrape, std::string& report) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return -1;
  char path[] = "/tmp/accrual-scrape-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  ::close(fd);
  std::ofstream(path) << scrape;
  std::string out = std::string(path) + ".out";
  std::string cmd = "promtool check metrics < " + std::string(path) + " > " + out + " 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream in(out);
  report.assign(std::istreambuf_iterator<char>(in), {});
  std::remove(path);
  std::remove(out.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(AdminMetrics, PromtoolAcceptsScrape) {
  AdminService s;
  sendKnownTraffic(s.service->port());
  Response r = s.Admin("/metrics");
  ASSERT_EQ(r.status, 200);
  std::string report;
  int status = promtoolCheck(r.body, report);
  if (status < 0) GTEST_SKIP() << "promtool is not installed";
  EXPECT_EQ(status, 0) << report << "\n" << r.body;
  EXPECT_EQ(report, "") << r.body;
}

}  // namespace
}  // namespace accrual::e2e
