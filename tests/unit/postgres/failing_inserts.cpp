/*
 * Installs a statement-level trigger that draws a sequence number for each insert statement and
 * raises the chosen error while that number is within the limit; the same sequence later tells how
 * many were tried.
 */
#include "tests/unit/postgres/failing_inserts.h"

#include <gtest/gtest.h>

#include "tests/unit/pg/testdb.h"

namespace accrual::pgtest {

// With failures = 2, numbers 1 and 2 raise and 3 passes. An insert of many rows counts once.
FailingInserts::FailingInserts(const pg::Config& config, std::string_view table, int failures,
                               std::string_view code, std::string_view message)
    : conn_(Connect(config)) {
  // A sequence counts the tries: its numbers are not given back when the
  // failing statement rolls back.
  const std::string script =
      "CREATE SEQUENCE failing_inserts;"
      "CREATE FUNCTION failing_insert() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF nextval('failing_inserts') <= " +
      std::to_string(failures) + " THEN RAISE EXCEPTION USING ERRCODE = '" + std::string(code) +
      "', MESSAGE = '" + std::string(message) +
      "'; END IF; RETURN NULL; END $$;"
      "CREATE TRIGGER failing_insert BEFORE INSERT ON " +
      std::string(table) + " FOR EACH STATEMENT EXECUTE FUNCTION failing_insert()";
  pg::Reply r = conn_.ExecScript(script.c_str());
  EXPECT_TRUE(r.ok()) << r.err.message();
}

int FailingInserts::Tries() {
  // An unused sequence already reports last_value 1, so is_called tells zero tries from one.
  pg::Reply r =
      conn_.Exec("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM failing_inserts");
  EXPECT_TRUE(r.ok()) << r.err.message();
  return r.ok() ? static_cast<int>(r.rows.Int(0, 0)) : -1;
}

}  // namespace accrual::pgtest
