#include <gtest/gtest.h>

#include "tests/e2e/harness/harness.h"

namespace {

TEST(Routing, UnknownPathAnswers404InErrorForm) {
  e2e::Service svc;
  auto r = e2e::Do(svc.port(), "GET", "/api/orders/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

}  // namespace
