#!/usr/bin/env bash
# Start-up benchmark of the database mode: how long the release service takes from its start to
# listening on a database that already holds many rules and orders.
#   scripts/bench-startup.sh     (STARTUP_RULES=1000000 STARTUP_ORDERS=10000000 STARTUP_RUNS=3)
# STARTUP_NICE=-10 runs the service at that niceness (as root), so that on a machine busy with other
# work it waits for a core about as little as on a quiet one.
# Runs on a throwaway PostgreSQL 15 cluster (scripts/with-postgres.sh), or on the database named by
# ACCRUAL_TEST_DATABASE_URI, in a schema of its own that it drops at the end. ACCRUAL_BIN names the
# binary to measure; without it the release build is made in build/.
# 1. The service is started once on the empty schema, so that it brings the schema up to date.
# 2. The tables are filled in SQL: distinct rules of mixed lengths and rewards, and orders of which
#    most are final (PROCESSED or INVALID), some wait (REGISTERED) and some are claims whose lease
#    ran out (PROCESSING); then VACUUM ANALYZE, as a database in service would have been.
# 3. Each run starts the service with LOG_LEVEL=debug and polls its port until it accepts: the time
#    from the start to the first accepted connection. The service is stopped after each run.
#    Where the time went comes from the debug log's timestamps: connecting and migrating, loading
#    the rules (time waiting for the database apart from time putting them into the index), and
#    the rest until "starting HTTP server". The orders table's scan counters show that no run read
#    it whole.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [[ ${1:-} != --inside ]]; then
  if [[ -z ${ACCRUAL_BIN:-} ]]; then
    bash scripts/build.sh accrual >&2
    export ACCRUAL_BIN=$root/build/accrual
  fi
  exec bash scripts/with-postgres.sh bash "$0" --inside
fi

rules=${STARTUP_RULES:-1000000}
orders=${STARTUP_ORDERS:-10000000}
runs=${STARTUP_RUNS:-3}
bin=${ACCRUAL_BIN:?}
bindir=${POSTGRES_BINDIR:-/usr/lib/postgresql/15/bin}
uri=$ACCRUAL_TEST_DATABASE_URI
schema=accrual_startup_$$
# The service sees only the benchmark's schema.
sep='?'
[[ $uri == *\?* ]] && sep='&'
service_uri="$uri${sep}options=-csearch_path%3D$schema"

work=$(mktemp -d /tmp/accrual-bench-startup-XXXXXX)
service_pid=
cleanup() {
  if [[ -n $service_pid ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  "$bindir/psql" -X -q -d "$uri" -c "DROP SCHEMA IF EXISTS $schema CASCADE" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

sql() { "$bindir/psql" -X -q -At -v ON_ERROR_STOP=1 -d "$uri" -c "SET search_path = $schema" -c "$1"; }
now_ms() { date +%s%3N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
  echo $((20000 + RANDOM % 20000)); }

# start_service LOG: starts the service on a free loopback port and waits until it accepts a
# connection; sets started_ms to the milliseconds that took and started_cpu_ms to the service's CPU
# time until then. Fails when the service ends first or takes a
# minute.
start_service() {
  local log=$1 port start
  port=$(free_port)
  start=$(now_ms)
  env -u RUN_ADDRESS DATABASE_URI="$service_uri" LOG_LEVEL=debug \
    nice -n "${STARTUP_NICE:-0}" "$bin" -a "127.0.0.1:$port" 2>"$log" &
  service_pid=$!
  while ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    if ! kill -0 "$service_pid" 2>/dev/null; then
      echo "the service ended before it listened; the end of its log:" >&2
      tail -n 20 "$log" >&2
      exit 1
    fi
    if (($(now_ms) - start > 60000)); then
      echo "the service did not listen within a minute" >&2
      exit 1
    fi
    sleep 0.005
  done
  started_ms=$(($(now_ms) - start))
  # The CPU time the service had used by then, its threads' included: on a busy machine the
  # wall-clock time counts waits for a core too.
  started_cpu_ms=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1000 / hz }' \
    "/proc/$service_pid/stat")
}

stop_service() {
  kill -TERM "$service_pid"
  wait "$service_pid" || true
  service_pid=
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; service niceness ${STARTUP_NICE:-0}"
sql "SELECT 1" >/dev/null 2>&1 || true
"$bindir/psql" -X -q -v ON_ERROR_STOP=1 -d "$uri" -c "CREATE SCHEMA $schema" >/dev/null
start_service "$work/migrate.log"
stop_service

echo "filling $rules rules and $orders orders..."
fill_start=$(now_ms)
# Match texts are a word and a number scrambled by a bijection of 32-bit integers, so that they are
# distinct and arrive in no particular order; one in a thousand is longer than 256 bytes.
# Rewards are a mix of percentages and points.
sql "INSERT INTO rules (match, reward, reward_type)
     SELECT convert_to(CASE WHEN i % 1000 = 0 THEN repeat('long ', 60) ELSE '' END
                       || (ARRAY['brand', 'model', 'kettle', 'mug', 'phone'])[1 + i % 5] || ' '
                       || to_hex((i::bigint * 2654435761) % 4294967296), 'UTF8'),
            1 + (i % 97)::real / 4, CASE WHEN i % 3 = 0 THEN 'pt' ELSE '%' END
     FROM generate_series(1, $rules) AS i"
# Orders numbered in sequence (all the same length, so the keys grow with them), each with one
# good in the service's encoding: the description's length and bytes, then the price's bits, both
# little-endian. 93 % PROCESSED, 5 % INVALID, 1.5 % REGISTERED, 0.5 % PROCESSING under a lease
# that ran out long ago.
sql "INSERT INTO orders (number, goods, status, accrual, lease_owner, lease_until, failures)
     SELECT convert_to((100000000000 + i)::text, 'UTF8'),
            '\\x0c000000'::bytea || convert_to('kettle ' || lpad(to_hex(i % 1048576), 5, '0'), 'UTF8')
              || '\\x0000c842'::bytea,
            s, CASE WHEN s = 'PROCESSED' THEN (i % 500)::real / 4 ELSE 0 END,
            CASE WHEN s = 'PROCESSING' THEN 'gone/1/1' END,
            CASE WHEN s = 'PROCESSING' THEN now() - interval '1 hour' END,
            CASE WHEN s = 'PROCESSING' THEN 1 ELSE 0 END
     FROM (SELECT i, CASE WHEN i % 200 < 186 THEN 'PROCESSED'
                          WHEN i % 200 < 196 THEN 'INVALID'
                          WHEN i % 200 < 199 THEN 'REGISTERED'
                          ELSE 'PROCESSING' END AS s
           FROM generate_series(1, $orders) AS i) AS g"
sql "VACUUM ANALYZE rules" >/dev/null
sql "VACUUM ANALYZE orders" >/dev/null
sql "CHECKPOINT" >/dev/null 2>&1 || true
echo "filled in $((($(now_ms) - fill_start) / 1000)) s: $(sql "SELECT pg_size_pretty(pg_total_relation_size('rules'))") of rules, $(sql "SELECT pg_size_pretty(pg_total_relation_size('orders'))") of orders"
sql "SELECT status, count(*) FROM orders GROUP BY status ORDER BY status" | tr '\n' ' '
echo

# The orders table's counters: sequential scans and the rows they read, index scans. A backend's
# counts reach the view once it ends, and the service's end with it.
scans() {
  sql "SELECT coalesce(seq_scan, 0), coalesce(seq_tup_read, 0), coalesce(idx_scan, 0)
       FROM pg_stat_user_tables WHERE relid = '$schema.orders'::regclass" | tr '|' ' '
}

# The milliseconds between the first entry of log and the first one whose message is msg.
since_first() {
  awk -v msg="\"msg\":\"$2\"" '
    match($0, /"ts":[0-9.]+/) { t = substr($0, RSTART + 5, RLENGTH - 5) + 0
      if (first == "") first = t
      if (index($0, msg) && found == "") found = t }
    END { if (found == "") print "-"; else printf "%.0f", (found - first) * 1000 }' "$1"
}

# A field of the first entry whose message is msg.
field() {
  awk -v msg="\"msg\":\"$2\"" -v key="\"$3\":" 'index($0, msg) && index($0, key) {
      v = substr($0, index($0, key) + length(key)); sub(/^"/, "", v); sub(/[",}].*/, "", v)
      print v; exit }' "$1"
}

figures=()
printf '%-4s %12s %7s %12s %10s %13s %10s %11s %8s  %s\n' run listening_ms cpu_ms first_log_ms \
  loading_ms waiting_db_ms reading_ms indexing_ms other_ms orders_scans
for r in $(seq "$runs"); do
  read -r seq_before tup_before idx_before <<<"$(scans)"
  log=$work/run$r.log
  start_service "$log"
  ms=$started_ms
  stop_service
  # The counters of the backends that just ended may take a moment to show.
  sleep 1.5
  read -r seq_after tup_after idx_after <<<"$(scans)"
  loading=$(field "$log" "rules loaded" ms)
  waiting=$(field "$log" "rules loaded" database_ms)
  reading=$(field "$log" "rules loaded" read_ms)
  indexing=$(field "$log" "rules loaded" index_ms)
  listening=$(since_first "$log" "starting HTTP server")
  printf '%-4s %12s %7s %12s %10s %13s %10s %11s %8s  %s\n' "$r" "$ms" "$started_cpu_ms" "${listening:--}" \
    "${loading:--}" "${waiting:--}" "${reading:--}" "${indexing:--}" \
    "$([[ $listening != - && -n $loading ]] && echo $((listening - loading)) || echo -)" \
    "seq $((seq_after - seq_before))/$((tup_after - tup_before)) rows, idx $((idx_after - idx_before))"
  figures+=("$ms")
done
sorted=$(printf '%s\n' "${figures[@]}" | sort -n | tr '\n' ' ')
median=$(printf '%s\n' "${figures[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "start to listening with $rules rules and $orders orders: median $median ms (runs: $sorted)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
cat <<'EOF'
columns: listening_ms from the start of the process to an accepted connection; cpu_ms the
service's CPU time (all threads) by then; from the debug log, first_log_ms from its first entry to
"starting HTTP server", loading_ms the rules' load, of which waiting_db_ms waiting for pages of
rows, reading_ms making rules of them and indexing_ms building the index of those; other_ms the
rest (connecting, migrating, the registry); orders_scans the orders table's sequential scans (and
the rows they read) and index scans while the service ran, start and stop included.
EOF
