#include "tests/e2e/harness/database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <string_view>

#include "tests/unit/pg/testdb.h"

namespace accrual::e2e {

namespace {

bool databaseModeAsked() {
  const char* asked = std::getenv("ACCRUAL_E2E_DATABASE");
  return asked != nullptr && std::string_view(asked) == "1";
}

// Skips every test of a process that was asked to run on the database when
// there is none: the body never runs, and a Service made meanwhile (as a
// fixture's member) starts nothing.
class SkipWithoutDatabase : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    GTEST_SKIP() << "ACCRUAL_E2E_DATABASE=1 but " << pgtest::kHowToRun;
  }
};

// Installed before main runs, so that it sees every test.
const bool skipInstalled = [] {
  if (databaseModeAsked() && pgtest::DatabaseUri().empty())
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipWithoutDatabase);
  return true;
}();

// A value as a connection string wants it: in single quotes, with quotes and
// backslashes escaped.
std::string conninfoValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

bool DatabaseMode() { return databaseModeAsked() && !pgtest::DatabaseUri().empty(); }

std::string ConninfoWithSearchPath(const std::string& conninfo, const std::string& schema) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  if (options == nullptr) {
    ADD_FAILURE() << "cannot parse " << conninfo << ": " << (err ? err : "out of memory");
    PQfreemem(err);
    return {};
  }
  std::string out;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || std::string_view(o->keyword) == "options") continue;
    out.append(o->keyword).append("=").append(conninfoValue(o->val)).append(" ");
  }
  PQconninfoFree(options);
  out.append("options=").append(conninfoValue("-csearch_path=" + schema));
  return out;
}

Database::Database() : schema_(std::make_unique<pgtest::Schema>()) {
  EXPECT_FALSE(pgtest::DatabaseUri().empty()) << pgtest::kHowToRun;
  conninfo_ = ConninfoWithSearchPath(pgtest::DatabaseUri(), schema_->name());
}

Database::~Database() = default;

const std::string& Database::schema() const { return schema_->name(); }

}  // namespace accrual::e2e
