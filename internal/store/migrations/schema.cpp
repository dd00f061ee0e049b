#include <array>

#include "internal/store/migrations/migrate.h"

namespace accrual::migrations {
namespace {

// Texts from requests are kept as bytea: a description, a match text or an
// order number may hold U+0000 or bytes that are not UTF-8, which text
// columns refuse. They may also be megabytes long, past what a btree entry
// holds, so uniqueness is kept on their SHA-256 instead.
constexpr std::string_view kInitial = R"sql(
-- Reward rules, in the order they were registered. Registrations are
-- serialised by an advisory lock, so sequence numbers commit in order and an
-- instance catches up by reading those above the highest it has seen.
CREATE TABLE rules (
  seq         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  match       bytea NOT NULL CHECK (length(match) > 0),
  match_hash  bytea GENERATED ALWAYS AS (sha256(match)) STORED UNIQUE,
  reward      real NOT NULL CHECK (reward > 0 AND reward <> 'NaN'),
  reward_type text NOT NULL CHECK (reward_type IN ('%', 'pt')),
  created_at  timestamptz NOT NULL DEFAULT now(),
  CHECK (reward_type <> '%' OR reward <= 100)
);

-- Orders and their accruals; also the calculators' work queue. An order waits
-- as REGISTERED; a calculator claims a batch, oldest first, by making it
-- PROCESSING with a lease; the final status and accrual end the work. A
-- claim whose lease has run out (its instance died, or handed the order back
-- for a later try) is claimed again by any instance.
CREATE TABLE orders (
  id          bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  number      bytea NOT NULL,
  number_hash bytea GENERATED ALWAYS AS (sha256(number)) STORED UNIQUE,
  -- The goods as received, so that any instance can calculate the order:
  -- encoded by the registry, descriptions as bytes and prices as real bits.
  goods       bytea NOT NULL,
  status      text NOT NULL DEFAULT 'REGISTERED'
              CHECK (status IN ('REGISTERED', 'PROCESSING', 'INVALID', 'PROCESSED')),
  accrual     real NOT NULL DEFAULT 0,
  -- The instance holding the claim and until when; both null unless PROCESSING.
  lease_owner text,
  lease_until timestamptz,
  -- Failed calculations so far, for the back-off between tries.
  failures    integer NOT NULL DEFAULT 0,
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX orders_waiting ON orders (id) WHERE status = 'REGISTERED';
CREATE INDEX orders_leased ON orders (lease_until) WHERE status = 'PROCESSING';
)sql";

// Each order's row changed three times, and every change wrote a new entry
// into every index: the waiting and leased indexes named the status and the
// lease in their conditions. Now the only queue index names `open`, which a
// claim or a lease renewal leaves as it is, and the rows keep room on their
// page, so those changes stay on the page and write no index entry
// (heap-only tuples); the order number's index, now the primary key, and the
// open index are written once at registration and the number's once more at
// the end. The claim reads the open index in id order and skips live leases.
constexpr std::string_view kOpenQueue = R"sql(
ALTER TABLE orders
  ADD COLUMN open boolean NOT NULL
  GENERATED ALWAYS AS (status IN ('REGISTERED', 'PROCESSING')) STORED;
DROP INDEX orders_waiting;
DROP INDEX orders_leased;
ALTER TABLE orders
  DROP CONSTRAINT orders_pkey,
  DROP CONSTRAINT orders_number_hash_key,
  ADD PRIMARY KEY (number_hash);
CREATE INDEX orders_open ON orders (id) WHERE open;
ALTER TABLE orders SET (fillfactor = 50);
)sql";

// The order number's key was its SHA-256, which scatters each new order over
// the whole index: once the index outgrew the caches every registration paid
// for reading a cold page, more so as the table grew. Now a number of at most
// 64 bytes is its own key (numbers mostly grow one by one, so new keys land on
// the last pages, which stay warm), and only a longer one is keyed by its
// SHA-256; the first byte keeps the two kinds apart. Look-ups compute the same
// expression.
constexpr std::string_view kNumberKey = R"sql(
ALTER TABLE orders
  ADD COLUMN number_key bytea NOT NULL GENERATED ALWAYS AS (
    CASE WHEN length(number) <= 64 THEN '\x01'::bytea || number
         ELSE '\x00'::bytea || sha256(number) END) STORED;
ALTER TABLE orders
  DROP CONSTRAINT orders_pkey,
  ADD PRIMARY KEY (number_key);
ALTER TABLE orders DROP COLUMN number_hash;
)sql";

// A registration was a transaction of several statements that took the
// registration lock in its first and let go of it at its COMMIT: an instance
// stopped in between (paused, or cut off with its connection left open) kept
// every other instance's registrations waiting as long as that lasted. Now a
// group of rules is registered by one call of this function, a transaction of
// its own that takes the lock and commits within the one statement, so the
// lock is held only while the server itself works. The lock is taken before
// the insert draws sequence numbers and kept to the commit: groups commit in
// the order of their numbers, and a reader that asks for the rules above the
// highest it has seen never skips one. Rules go in the order given, so that
// of two with one match the first is kept; the rules kept come back.
constexpr std::string_view kRegisterRules = R"sql(
CREATE FUNCTION register_rules(matches bytea[], rewards real[], types text[])
RETURNS TABLE (rule_seq bigint, rule_match bytea)
LANGUAGE sql VOLATILE AS $$
  SELECT pg_advisory_xact_lock(x'6163637200000002'::bigint);
  INSERT INTO rules (match, reward, reward_type)
  SELECT m, r, t FROM unnest(matches, rewards, types) WITH ORDINALITY AS u(m, r, t, i)
  ORDER BY i
  ON CONFLICT (match_hash) DO NOTHING
  RETURNING rules.seq, rules.match;
$$;
)sql";

constexpr std::array kSchema{
    Migration{1, "rules and orders", kInitial},
    Migration{2, "a queue index that claims leave alone", kOpenQueue},
    Migration{3, "order numbers keyed in their own order", kNumberKey},
    Migration{4, "rules registered by one statement", kRegisterRules},
};

}  // namespace

std::span<const Migration> Schema() { return kSchema; }

}  // namespace accrual::migrations
