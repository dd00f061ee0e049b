#!/usr/bin/env bash
# HTTP load benchmark on loopback: the release service against nginx answering `return 202;` in the
# same run, for each scenario at 16 and 256 connections, then resident bytes per registered order.
#   scripts/bench.sh            (BENCH_SECONDS=10 BENCH_ROUNDS=3 BENCH_ORDERS=1000000 by default)
# Prints requests per second, p99 latency and CPU time per request (user + system of the server's
# processes over the measured run), each also as a ratio to nginx's; medians of the rounds. A warm-up
# run checks every answer's status first: an unexpected one fails the benchmark.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
orders=${BENCH_ORDERS:-1000000}
lua=$root/bench/http

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
command -v curl >/dev/null || need+=(curl)
if ((${#need[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi
bash scripts/build.sh accrual >&2

work=$(mktemp -d /tmp/accrual-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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

start_service() {
  svc_port=$(free_port)
  ./build/accrual -a "127.0.0.1:$svc_port" 2>>"$work/service.log" &
  svc_pid=$!
  pids+=("$svc_pid")
  wait_port "$svc_port"
}

start_nginx() {
  ngx_port=$(free_port)
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$ngx_port;
    location / { return 202; }
  }
}
CONF
  /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  ngx_pid=$!
  pids+=("$ngx_pid")
  wait_port "$ngx_port"
}

# CPU ticks (user + system) of a process and its children threads or workers.
ticks() {
  local total=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    [[ -r /proc/$p/stat ]] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# run_wrk PORT PID CONNS SCRIPT ARGS...: prints "rps p99_us cpu_us_per_request".
run_wrk() {
  local port=$1 pid=$2 conns=$3 script=$4
  shift 4
  local before after out
  before=$(ticks "$pid")
  out=$(wrk -t1 -c"$conns" -d"${seconds}s" --latency -s "$lua/$script" "http://127.0.0.1:$port" -- "$@")
  after=$(ticks "$pid")
  awk -v cpu=$((after - before)) -v hz="$hz" '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1000000; return v }
    / 99%/ { p99 = us($2) }
    /requests in/ { n = $1 }
    /Requests\/sec/ { rps = $2 }
    /Non-2xx/ { bad = $NF }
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

start_service
start_nginx

# The order number that fill.lua makes nth for run.
nth_order() {
  awk -v run="$1" -v n="$2" 'BEGIN {
    s = sprintf("%s%02d%09d", run, 1, n); sum = 0; dbl = 1
    for (i = length(s); i >= 1; i--) {
      d = substr(s, i, 1) + 0; if (dbl) { d *= 2; if (d > 9) d -= 9 } sum += d; dbl = !dbl
    }
    print s ((10 - sum % 10) % 10) }'
}

# fill RUN N: registers N new orders and returns once the last is processed.
fill() {
  local last
  last=$(nth_order "$1" $(($2 + 1)))
  wrk -t1 -c64 -d3600s -s "$lua/fill.lua" "http://127.0.0.1:$svc_port" -- "$1" "$2" >/dev/null &
  local wrk_pid=$!
  for _ in $(seq 6000); do
    curl -s "http://127.0.0.1:$svc_port/api/orders/$last" | grep -q PROCESSED && break
    sleep 0.1
  done
  kill -INT "$wrk_pid" 2>/dev/null || true
  wait "$wrk_pid" 2>/dev/null || true
  curl -s "http://127.0.0.1:$svc_port/api/orders/$last" | grep -q PROCESSED ||
    { echo "order $last was not processed" >&2; exit 1; }
}

# Orders for the GET scenario: the first 100 of run 9.
fill 9 100
run_id=10

printf '%-22s %5s | %9s %9s %6s | %8s %8s %6s | %8s %8s %6s\n' scenario conns \
  "rps" "nginx" ratio "p99 us" "nginx" ratio "cpu us/r" "nginx" ratio
for scenario in orders_post orders_get goods_post; do
  case $scenario in
    orders_post) label="POST /api/orders" svc_args=(202) ;;
    orders_get) label="GET /api/orders/{n}" svc_args=(100 200) ;;
    goods_post) label="POST /api/goods" svc_args=(200) ;;
  esac
  args_for() { # the run argument first, then the expected status for the target
    if [[ $scenario == orders_get ]]; then echo "9 100 $1"; else echo "$run_id $1"; fi
  }
  run_id=$((run_id + 1))
  check "$svc_port" "$scenario.lua" $(args_for "${svc_args[-1]}")
  run_id=$((run_id + 1))
  check "$ngx_port" "$scenario.lua" $(args_for 202)
  for conns in 16 256; do
    : >"$work/svc" && : >"$work/ngx"
    for _ in $(seq "$rounds"); do
      run_id=$((run_id + 1))
      run_wrk "$svc_port" "$svc_pid" "$conns" "$scenario.lua" $(args_for "${svc_args[-1]}") >>"$work/svc"
      run_id=$((run_id + 1))
      run_wrk "$ngx_port" "$ngx_pid" "$conns" "$scenario.lua" $(args_for 202) >>"$work/ngx"
    done
    s_rps=$(cut -d' ' -f1 "$work/svc" | median); n_rps=$(cut -d' ' -f1 "$work/ngx" | median)
    s_p99=$(cut -d' ' -f2 "$work/svc" | median); n_p99=$(cut -d' ' -f2 "$work/ngx" | median)
    s_cpu=$(cut -d' ' -f3 "$work/svc" | median); n_cpu=$(cut -d' ' -f3 "$work/ngx" | median)
    awk -v l="$label" -v c="$conns" -v sr="$s_rps" -v nr="$n_rps" -v sp="$s_p99" -v np="$n_p99" \
      -v sc="$s_cpu" -v nc="$n_cpu" 'BEGIN {
        printf "%-22s %5d | %9d %9d %6.2f | %8d %8d %6.2f | %8.1f %8.1f %6.2f\n",
          l, c, sr, nr, sr / nr, sp, np, sp / np, sc, nc, sc / nc }'
  done
done

# Resident bytes per registered order, on a fresh service.
kill "$svc_pid" && wait "$svc_pid" 2>/dev/null || true
start_service
rss() { awk '/^VmRSS/ { print $2 * 1024 }' "/proc/$svc_pid/status"; }
rss_before=$(rss)
fill 8 "$orders"
rss_after=$(rss)
awk -v a="$rss_after" -v b="$rss_before" -v n="$orders" \
  'BEGIN { printf "resident bytes per registered order after %d orders: %.1f\n", n, (a - b) / n }'
