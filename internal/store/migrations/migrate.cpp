/*
 * Applies schema steps in the order given, one transaction per step. Migrate hands each step to
 * applyOne, which takes the advisory lock, consults the ledger and runs the SQL only if the step's
 * version is missing there. The first error ends the run with that step's version and name
 * attached; steps committed before it stay, so a rerun resumes at the failed one.
 */
#include "internal/store/migrations/migrate.h"

#include <string>

#include "internal/logger/logger.h"
#include "internal/store/migrations/locks.h"

namespace accrual::migrations {
namespace {

constexpr const char* kCreateLedger = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version    integer PRIMARY KEY,
  name       text NOT NULL,
  applied_at timestamptz NOT NULL DEFAULT now()
))sql";

errs::Error wrap(const Migration& m, const errs::Error& err) {
  return errs::Error::Wrap(
      "migration " + std::to_string(m.version) + " (" + std::string(m.name) + "): ", err);
}

// Applies m unless it is recorded already; true in applied when it ran.
errs::Error applyOne(pg::Conn& c, const Migration& m, bool& applied) {
  applied = false;
  return pg::InTransaction(c, [&](pg::Conn& c) -> errs::Error {
    // Under the lock, the ledger's creation and the check below see every
    // step that any other instance committed before us.
    if (pg::Reply r = c.Exec("SELECT pg_advisory_xact_lock($1)", pg::Params().Int(kMigrateLock));
        !r.ok()) {
      return r.err;
    }
    // Created under the lock because two sessions running CREATE TABLE IF NOT EXISTS at once can
    // still collide in the catalog.
    if (pg::Reply r = c.Exec(kCreateLedger); !r.ok()) return r.err;
    pg::Reply done =
        c.Exec("SELECT 1 FROM schema_migrations WHERE version = $1", pg::Params().Int(m.version));
    if (!done.ok()) return done.err;
    if (!done.rows.empty()) return {};
    // Copied because c_str() ends in a null byte, which a string_view does not promise.
    std::string sql(m.sql);
    if (pg::Reply r = c.ExecScript(sql.c_str()); !r.ok()) return r.err;
    // Shares the script's transaction, so a failed insert undoes the schema change too.
    if (pg::Reply r = c.Exec("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)",
                             pg::Params().Int(m.version).Text(m.name));
        !r.ok()) {
      return r.err;
    }
    applied = true;
    return {};
  });
}

}  // namespace

errs::Error Migrate(pg::Conn& c, std::span<const Migration> steps) {
  for (const Migration& m : steps) {
    bool applied = false;
    if (errs::Error err = applyOne(c, m, applied)) return wrap(m, err);
    if (applied) {
      logger::Log.Debug("database migrated",
                        {{"version", std::to_string(m.version)}, {"name", m.name}});
    }
  }
  return {};
}

}  // namespace accrual::migrations
