#!/usr/bin/env bash
# HTTP load benchmark of the database mode, on loopback beside a throwaway PostgreSQL 15 cluster of
# its own that keeps the shipped durability settings (fsync and synchronous commit on):
#   scripts/bench-db.sh         (or scripts/bench.sh db; BENCH_SECONDS=10 BENCH_ROUNDS=3)
# 1. pgbench with 32 clients, one INSERT of an order row per commit (bench/sql/orders_insert.sql)
#    into a copy of the service's orders table in a database of its own: the commits per second the
#    cluster gives a client that waits for each of its commits.
# 2. The service with -d on that cluster, wrk with 256 connections registering new orders: requests
#    per second (every 202 is a committed row), p99, and the ratio to pgbench's transactions.
# 3. The same registrations against a service in memory, for the ratio of durable intake to the
#    in-memory one, and the p99 of every round.
# 4. GET /api/orders/{n} against the service with -d and against one in memory, at 16 and 256
#    connections, and the ratio of the two.
# The two write loads alternate round by round; before each measured run the calculator has
# finished every order registered so far, so that no round pays for the one before. CPU time per
# request counts the server's processes: the database's for pgbench, the service's and the
# database's apart for the service with -d. Medians of the rounds (the write rounds are also
# listed one by one). A warm-up checks every answer first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [[ ${1:-} != --inside ]]; then
  need=()
  command -v wrk >/dev/null || need+=(wrk)
  command -v curl >/dev/null || need+=(curl)
  if ((${#need[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
  fi
  bash scripts/build.sh accrual >&2
  # A database named for the tests is not used: commits are measured on a cluster nothing else
  # writes to, with the shipped settings.
  unset ACCRUAL_TEST_DATABASE_URI
  ACCRUAL_PG_DURABLE=1 exec bash scripts/with-postgres.sh bash "$0" --inside
fi

seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
lua=$root/bench/http
bindir=${POSTGRES_BINDIR:-/usr/lib/postgresql/15/bin}
uri=$ACCRUAL_TEST_DATABASE_URI
baseline_uri=${uri%/*}/accrual_baseline

# shellcheck source=scripts/bench-lib.sh
. "$root/scripts/bench-lib.sh"
scratch accrual-bench-db

sql() { "$bindir/psql" -X -q -At -v ON_ERROR_STOP=1 -d "$1" -c "$2"; }

# alive PID NAME LOG: fails the benchmark, showing the end of LOG, when the service has gone.
alive() {
  kill -0 "$1" 2>/dev/null && return 0
  echo "the $2 service has ended; the end of its log:" >&2
  tail -n 20 "$3" >&2
  exit 1
}

# settle: waits until the calculator has finished every order registered with the service on the
# database, so that the next measured run does not pay for the last one's orders.
settle() {
  for _ in $(seq 3000); do
    local left
    left=$(sql "$uri" "SELECT count(*) FROM orders WHERE status IN ('REGISTERED', 'PROCESSING')")
    ((left == 0)) && return 0
    sleep 0.2
  done
  echo "the calculator left orders unfinished for 10 minutes" >&2
  exit 1
}

# run_pgbench: one measured pgbench run; prints "tps p99_us cpu_us_per_transaction".
run_pgbench() {
  local before after out
  rm -f "$work"/pgbench_log.*
  local backends
  backends=$(pgrep -c -P "$pg_pid" || true)
  before=$(ticks "$pg_pid")
  out=$("$bindir/pgbench" -n -M prepared -c 32 -j 2 -T "$seconds" \
    -f "$root/bench/sql/orders_insert.sql" -l --log-prefix="$work/pgbench_log" \
    "$baseline_uri" 2>&1) || {
    echo "pgbench failed: $out" >&2
    exit 1
  }
  # pgbench's backends count once the server has waited for them to end.
  for _ in $(seq 100); do
    (($(pgrep -c -P "$pg_pid" || true) <= backends)) && break
    sleep 0.05
  done
  after=$(ticks "$pg_pid")
  if ! grep -q '^number of failed transactions: 0 ' <<<"$out"; then
    grep '^number of failed' <<<"$out" >&2
    exit 1
  fi
  # A log line per transaction; its third field is the latency in microseconds.
  local p99
  p99=$(cat "$work"/pgbench_log.* | awk '{ print $3 }' | sort -n | awk '{ v[NR] = $1 }
    END { i = int(NR * 0.99); if (i < 1) i = 1; print v[i] }')
  awk -v cpu=$((after - before)) -v hz="$hz" -v p99="$p99" '
    /^number of transactions actually processed/ { n = $NF }
    /^tps = / { tps = $3 }
    END { printf "%.0f %.0f %.2f\n", tps, p99, cpu * 1000000 / hz / (n > 0 ? n : 1) }' <<<"$out"
}

# The idle and total CPU ticks so far of the cores this benchmark may run on (iowait counts as
# idle): under taskset those are the ones its processes share, not the machine's.
cores=$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)
machine_ticks() {
  awk -v list="$cores" 'BEGIN {
      n = split(list, parts, ",")
      for (i = 1; i <= n; i++) {
        if (split(parts[i], r, "-") == 1) r[2] = r[1]
        for (c = r[1]; c <= r[2]; c++) allowed["cpu" c] = 1
      }
    }
    $1 in allowed { idle += $5 + $6; total += $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }
    END { print idle, total }' /proc/stat
}

# run_db_wrk CONNS SCRIPT ARGS...: run_wrk against the service on the database; prints "rps p99_us
# service_cpu_us_per_request database_cpu_us_per_request".
run_db_wrk() {
  local before after line
  before=$(ticks "$pg_pid")
  line=$(run_wrk "$db_port" "$db_pid" "$@")
  after=$(ticks "$pg_pid")
  awk -v cpu=$((after - before)) -v hz="$hz" -v s="$seconds" '{
    printf "%s %.2f\n", $0, cpu * 1000000 / hz / ($1 * s > 0 ? $1 * s : 1) }' <<<"$line"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average before: $(load) on $(nproc) cores"

data_dir=$(sql "$uri" 'SHOW data_directory')
pg_pid=$(head -n1 "$data_dir/postmaster.pid")
# The cluster's log: a checkpoint's last phase flushes the data files, and commits wait behind it,
# so the checkpoints that end during each POST round are counted beside its p99.
pg_log=$(dirname "${ACCRUAL_TEST_PG_CTL:-/nonexistent/pg_ctl}")/server.log
checkpoints() { grep -c 'checkpoint complete' "$pg_log" 2>/dev/null || true; }

# The service brings its schema up before it listens; pgbench's table is a copy of its orders
# table, indexes included, in a database of its own.
start_accrual "$work/service-db.log" -d "$uri"
db_port=$started_port db_pid=$started_pid
sql "$uri" 'CREATE DATABASE accrual_baseline'
"$bindir/pg_dump" --schema-only --no-owner --no-privileges -t orders "$uri" |
  "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -d "$baseline_uri" >/dev/null
start_accrual "$work/service-memory.log"
mem_port=$started_port mem_pid=$started_pid

# Orders for the GET scenario, the first 100 of run 9, on both; then the checked warm-ups.
fill "$db_port" 9 100
fill "$mem_port" 9 100
check "$db_port" orders_post.lua 10 202
check "$db_port" orders_get.lua 9 100 200
check "$mem_port" orders_get.lua 9 100 200
settle
run_id=10

for _ in $(seq "$rounds"); do
  run_pgbench >>"$work/pgbench"
  run_id=$((run_id + 1))
  read -r idle_before total_before < <(machine_ticks)
  ckpt_before=$(checkpoints)
  run_db_wrk 256 orders_post.lua "$run_id" 202 >>"$work/post"
  ckpt_after=$(checkpoints)
  read -r idle_after total_after < <(machine_ticks)
  echo $(((idle_after - idle_before) * 100 / (total_after - total_before))) >>"$work/post-idle"
  echo $((${ckpt_after:-0} - ${ckpt_before:-0})) >>"$work/post-checkpoints"
  alive "$db_pid" database "$work/service-db.log"
  run_id=$((run_id + 1))
  run_wrk "$mem_port" "$mem_pid" 256 orders_post.lua "$run_id" 202 >>"$work/post-mem"
  settle
done

col() { cut -d' ' -f"$2" "$work/$1" | median; }
# compare LABEL CONNS A B: one line of the table, the medians of the runs in $work/A against those
# in $work/B: rps, p99 and their ratios, then A's CPU of the service and of the database per
# request and B's CPU per request.
compare() {
  awk -v label="$1" -v c="$2" -v ar="$(col "$3" 1)" -v br="$(col "$4" 1)" -v ap="$(col "$3" 2)" \
    -v bp="$(col "$4" 2)" -v as="$(col "$3" 3)" -v ad="$(col "$3" 4)" -v bc="$(col "$4" 3)" 'BEGIN {
      printf "%-34s %5d | %8d %8d %6.2f | %8d %8d %6.2f | %8.1f %8.1f %8.1f\n",
        label, c, ar, br, ar / br, ap, bp, ap / bp, as, ad, bc }'
}

echo "database mode: PostgreSQL 15 with fsync and synchronous commit on;" \
  "median of $rounds round(s) of ${seconds} s"
printf '%-34s %5s | %8s %8s %6s | %8s %8s %6s | %8s %8s %8s\n' "writes" conns \
  "rps" "pgbench" ratio "p99 us" "pgbench" ratio "cpu svc" "cpu db" "pgbench"
compare "POST /api/orders vs pgbench INSERT" 256 post pgbench
echo "(pgbench: 32 clients, one INSERT per commit; cpu: us per request of the service and of the"
echo " database, and of the database per pgbench transaction)"
compare "POST /api/orders -d vs memory" 256 post post-mem
echo "(second line: rps -d, in memory, ratio | p99 -d, in memory, ratio | cpu us per request: -d"
echo " service, -d database, in-memory service)"
echo "rounds: POST -d p99 us $(cut -d' ' -f2 "$work/post" | paste -sd' ')," \
  "checkpoints ended $(paste -sd' ' "$work/post-checkpoints")," \
  "in memory rps $(cut -d' ' -f1 "$work/post-mem" | paste -sd' ')"
echo "rounds: POST rps $(cut -d' ' -f1 "$work/post" | paste -sd' ')," \
  "pgbench tps $(cut -d' ' -f1 "$work/pgbench" | paste -sd' ');" \
  "cores $cores idle during the POST rounds: $(paste -sd' ' "$work/post-idle") %"

printf '%-34s %5s | %8s %8s %6s | %8s %8s %6s | %8s %8s %8s\n' "reads" conns \
  "rps -d" "memory" ratio "p99 -d" "memory" ratio "cpu svc" "cpu db" "memory"
for conns in 16 256; do
  : >"$work/get-db" && : >"$work/get-mem"
  for _ in $(seq "$rounds"); do
    run_db_wrk "$conns" orders_get.lua 9 100 200 >>"$work/get-db"
    run_wrk "$mem_port" "$mem_pid" "$conns" orders_get.lua 9 100 200 >>"$work/get-mem"
  done
  compare "GET /api/orders/{n} -d vs memory" "$conns" get-db get-mem
done
alive "$db_pid" database "$work/service-db.log"
alive "$mem_pid" memory "$work/service-memory.log"
echo "load average after: $(load)"
# Anything the services logged besides their start is worth a look.
grep -hv '"msg":"starting HTTP server"' "$work"/service-*.log >&2 || true
