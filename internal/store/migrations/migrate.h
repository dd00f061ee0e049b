#pragma once

#include <span>
#include <string_view>

#include "internal/pkg/errs/errs.h"
#include "internal/pkg/pg/conn.h"

namespace accrual::migrations {

// Migration is one step of the schema, compiled into the binary. Steps are
// applied in order of version, each once per database; a released step is
// never edited, only followed by a new one.
struct Migration {
  int version;
  std::string_view name;
  std::string_view sql;  // statements; no BEGIN or COMMIT of their own
};

// The service's schema, oldest step first.
std::span<const Migration> Schema();

// Brings the database c is connected to (the first schema on its search path)
// up to date with steps: each step not yet recorded in schema_migrations is
// applied and recorded in one transaction under an advisory lock, so that
// instances starting together apply each step once. Steps the database has
// beyond these (a newer binary ran) are left alone.
errs::Error Migrate(pg::Conn& c, std::span<const Migration> steps = Schema());

}  // namespace accrual::migrations
