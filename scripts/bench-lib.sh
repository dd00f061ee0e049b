# shellcheck shell=bash disable=SC2154 # root, lua and seconds come from the sourcing script
# Helpers of the HTTP load benchmarks (scripts/bench*.sh) and the deployment check, sourced by
# them. The benchmarks set root (the project folder), lua (the wrk scripts' folder) and seconds
# (the length of a measured run), make their scratch folder with scratch, and keep what they start
# in pids.

# scratch NAME: a scratch folder in work and an empty pids; at exit, whatever was started (pids)
# is killed and the folder goes.
scratch() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  pids=()
  trap cleanup EXIT
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
  echo $((20000 + RANDOM % 20000)); }
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# start_accrual LOG ARGS...: starts the release service on a free loopback port with ARGS, its
# standard error appended to LOG, and sets started_port and started_pid once it listens.
start_accrual() {
  local log=$1
  shift
  started_port=$(free_port)
  # Settings in the environment would win over the flags.
  env -u RUN_ADDRESS -u DATABASE_URI "$root/build/accrual" -a "127.0.0.1:$started_port" "$@" 2>>"$log" &
  started_pid=$!
  pids+=("$started_pid")
  wait_port "$started_port"
}

# CPU ticks (user + system) of the given processes and their children (threads share the count of
# their process; nginx's workers and a database server's backends are children), including the
# children that have ended and been waited for.
ticks() {
  local total=0 root_pid p
  for root_pid in "$@"; do
    [[ -r /proc/$root_pid/stat ]] &&
      total=$((total + $(awk '{print $16 + $17}' "/proc/$root_pid/stat")))
    for p in "$root_pid" $(pgrep -P "$root_pid" || true); do
      [[ -r /proc/$p/stat ]] || continue
      total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
    done
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# run_wrk PORT PIDS CONNS SCRIPT ARGS...: prints "rps p99_us cpu_us_per_request", the CPU time
# being that of PIDS (one process id, or several separated by spaces) over the run.
run_wrk() {
  local port=$1 pid=$2 conns=$3 script=$4
  shift 4
  local before after out
  # shellcheck disable=SC2086 # PIDS is a list
  before=$(ticks $pid)
  out=$(wrk -t1 -c"$conns" -d"${seconds}s" --latency -s "$lua/$script" "http://127.0.0.1:$port" -- "$@")
  # shellcheck disable=SC2086
  after=$(ticks $pid)
  awk -v cpu=$((after - before)) -v hz="$hz" '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1000000; return v }
    / 99%/ { p99 = us($2) }
    /requests in/ { n = $1 }
    /Requests\/sec/ { rps = $2 }
    /Non-2xx/ { bad = $NF }
    /Socket errors/ { print "wrk: " $0 > "/dev/stderr" }
    END {
      if (bad > 0) { print "non-2xx answers: " bad > "/dev/stderr"; exit 1 }
      printf "%.0f %.0f %.2f\n", rps, p99, cpu * 1000000 / hz / (n > 0 ? n : 1)
    }' <<<"$out"
}

# check PORT SCRIPT ARGS...: a short warm-up whose every answer is checked.
check() {
  local port=$1 script=$2
  shift 2
  local out
  out=$(BENCH_CHECK=1 wrk -t1 -c16 -d2s -s "$lua/$script" "http://127.0.0.1:$port" -- "$@")
  if ! grep -q '^unexpected: 0$' <<<"$out"; then
    echo "warm-up against port $port with $script: $(grep '^unexpected' <<<"$out")" >&2
    exit 1
  fi
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The order number that fill.lua makes nth for run.
nth_order() {
  awk -v run="$1" -v n="$2" 'BEGIN {
    s = sprintf("%s%02d%09d", run, 1, n); sum = 0; dbl = 1
    for (i = length(s); i >= 1; i--) {
      d = substr(s, i, 1) + 0; if (dbl) { d *= 2; if (d > 9) d -= 9 } sum += d; dbl = !dbl
    }
    print s ((10 - sum % 10) % 10) }'
}

# fill PORT RUN N: registers N new orders with the service on PORT and returns once the last is
# processed.
fill() {
  local port=$1 last
  last=$(nth_order "$2" $(($3 + 1)))
  wrk -t1 -c64 -d3600s -s "$lua/fill.lua" "http://127.0.0.1:$port" -- "$2" "$3" >/dev/null &
  local wrk_pid=$!
  for _ in $(seq 6000); do
    curl -s "http://127.0.0.1:$port/api/orders/$last" | grep -q PROCESSED && break
    sleep 0.1
  done
  kill -INT "$wrk_pid" 2>/dev/null || true
  wait "$wrk_pid" 2>/dev/null || true
  curl -s "http://127.0.0.1:$port/api/orders/$last" | grep -q PROCESSED ||
    { echo "order $last was not processed" >&2; exit 1; }
}
