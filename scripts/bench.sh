#!/usr/bin/env bash
# HTTP load benchmark on loopback: the release service against nginx answering `return 202;` in the
# same run, for each scenario at 16 and 256 connections, then resident bytes per registered order.
#   scripts/bench.sh            (BENCH_SECONDS=10 BENCH_ROUNDS=3 BENCH_ORDERS=1000000 by default)
#   scripts/bench.sh db         the database mode instead (scripts/bench-db.sh); `all` runs both
# Prints requests per second, p99 latency and CPU time per request (user + system of the server's
# processes over the measured run), each also as a ratio to nginx's; medians of the rounds. A warm-up
# run checks every answer's status first: an unexpected one fails the benchmark.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-memory}
case $mode in
  memory | all) ;;
  db) exec bash scripts/bench-db.sh ;;
  *)
    echo "usage: $0 [memory|db|all]" >&2
    exit 2
    ;;
esac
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

# shellcheck source=scripts/bench-lib.sh
. "$root/scripts/bench-lib.sh"
scratch accrual-bench

start_service() {
  start_accrual "$work/service.log"
  svc_port=$started_port
  svc_pid=$started_pid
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

start_service
start_nginx

# Orders for the GET scenario: the first 100 of run 9.
fill "$svc_port" 9 100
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
fill "$svc_port" 8 "$orders"
rss_after=$(rss)
awk -v a="$rss_after" -v b="$rss_before" -v n="$orders" \
  'BEGIN { printf "resident bytes per registered order after %d orders: %.1f\n", n, (a - b) / n }'

if [[ $mode == all ]]; then
  cleanup
  trap - EXIT
  exec bash scripts/bench-db.sh
fi
