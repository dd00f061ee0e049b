#pragma once

#include <cstdint>

namespace accrual::migrations {

// Keys of the advisory locks this service takes on its database, one per
// kind of work that instances must not do at the same time. The high half
// spells "accr" so that they stand out among other programs' locks.
inline constexpr std::int64_t kMigrateLock = 0x61636372'00000001;
// Held by a rule registration until it commits, so that rules commit in the
// order of their sequence numbers and a reader that asks for "above the
// highest seen" never skips one. Taken inside the database by the function
// register_rules, whose text spells the key again: the two must agree.
inline constexpr std::int64_t kRegisterRuleLock = 0x61636372'00000002;

}  // namespace accrual::migrations
