/*
 * Checks both forms of RoutingPath, one returning a value with an error and one filling a scratch
 * string, on plain paths, escapes, queries and absolute URLs.
 */
#include "internal/httpserver/routing_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/httpserver/router.h"

namespace accrual {
namespace {

TEST(RoutingPath, DecodesOnlyWhenEscapingGivesBackTheSentPath) {
  struct Case {
    std::string target, path;
    bool bad;
  };
  // "/a%20b" decodes to "/a b", which escapes back to what was sent, so the decoded form is used.
  // "%41" decodes to "A", which would be sent as a plain "A", so that path stays as it came.
  for (const auto& c : std::vector<Case>{
           {"/a/b", "/a/b", false},
           {"/a%20b", "/a b", false},
           {"/a%2fb", "/a%2fb", false},
           {"/a%41", "/a%41", false},
           {"/$&+,:;=@-_.~", "/$&+,:;=@-_.~", false},
           {"/a?b%ZZ", "/a", false},
           {"/a%", "", true},
           {"/a%4", "", true},
           {"/a%G1", "", true},
           {"http://host/api/orders/91?x", "/api/orders/91", false},
           {"http://host", "", false},
           {"HTTPS://host/api/goods", "/api/goods", false},
           {"http://h?x=/api/goods", "", false},
           {"http://h#/api/goods", "", false},
           {"x?u=http://h/api/goods", "x", false},
           {"foo://h/api/orders/18", "foo://h/api/orders/18", false},
       }) {
    SCOPED_TRACE(c.target);
    auto got = httpserver::detail::RoutingPath(c.target);
    EXPECT_EQ(bool(got.err), c.bad);
    if (!c.bad) {
      EXPECT_EQ(got.value, c.path);
    }
    // What the router matches on: the same path, and a broken escape's path
    // as sent, which the server refuses before routing.
    std::string scratch = "left over";
    // scratch starts with old text to show that none of it ends up in the result.
    EXPECT_EQ(httpserver::detail::RoutingPath(c.target, scratch),
              c.bad ? httpserver::TargetPath(c.target) : c.path);
  }
}

}  // namespace
}  // namespace accrual
