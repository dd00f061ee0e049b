#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "tests/e2e/harness/harness.h"

namespace accrual::e2e {

// AdminService is the service started with its admin listener on a free
// loopback port of its own, both listeners accepting.
struct AdminService {
  AdminService() : adminPort(FreePort()) {
    ServiceOptions opts;
    opts.env = {{"ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)}};
    service = std::make_unique<Service>(opts);
    EXPECT_TRUE(WaitForPort(adminPort, std::chrono::seconds(10))) << service->Stderr();
  }
  Response Admin(std::string_view target) { return Do(adminPort, "GET", target); }

  uint16_t adminPort;
  std::unique_ptr<Service> service;
};

}  // namespace accrual::e2e
