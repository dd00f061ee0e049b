#!/usr/bin/env bash
# What counting for the admin listener costs the request path: the release service started twice,
# once without ADMIN_ADDRESS (nothing counted) and once with it and scraped every second (ten times
# Prometheus' default pace), under the same load, rounds taken in turn.
#   scripts/bench-admin.sh      (BENCH_SECONDS=10 BENCH_ROUNDS=3 by default)
# Prints, per scenario at 256 connections, the medians of requests per second and CPU time per
# request (user + system of the service over the measured run) off and on, and on/off.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
unset ADMIN_ADDRESS
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
lua=$root/bench/http

bash scripts/apt-need.sh wrk curl
bash scripts/build.sh accrual >&2

# shellcheck source=scripts/bench-lib.sh
. "$root/scripts/bench-lib.sh"
scratch accrual-bench-admin

start_accrual "$work/off.log"
off_port=$started_port off_pid=$started_pid
admin_port=$(free_port)
ADMIN_ADDRESS=127.0.0.1:$admin_port start_accrual "$work/on.log"
on_port=$started_port on_pid=$started_pid
wait_port "$admin_port"
# The scraper, as Prometheus would be; its own CPU is not counted.
while sleep 1; do curl -s -o /dev/null "http://127.0.0.1:$admin_port/metrics" || true; done &
pids+=($!)

fill "$off_port" 9 100
fill "$on_port" 9 100
run_id=10

printf '%-22s %5s | %9s %9s %6s | %8s %8s %6s\n' scenario conns "rps off" "rps on" "on/off" \
  "cpu off" "cpu on" "on/off"
for scenario in orders_post orders_get goods_post; do
  case $scenario in
    orders_post) label="POST /api/orders" ;;
    orders_get) label="GET /api/orders/{n}" ;;
    goods_post) label="POST /api/goods" ;;
  esac
  : >"$work/off" && : >"$work/on"
  for _ in $(seq "$rounds"); do
    for side in off on; do
      port_var=${side}_port pid_var=${side}_pid
      run_id=$((run_id + 1))
      if [[ $scenario == orders_get ]]; then
        args=(9 100 200)
      else
        args=("$run_id" "$([[ $scenario == orders_post ]] && echo 202 || echo 200)")
      fi
      run_wrk "${!port_var}" "${!pid_var}" 256 "$scenario.lua" "${args[@]}" >>"$work/$side"
    done
  done
  f_rps=$(cut -d' ' -f1 "$work/off" | median); n_rps=$(cut -d' ' -f1 "$work/on" | median)
  f_cpu=$(cut -d' ' -f3 "$work/off" | median); n_cpu=$(cut -d' ' -f3 "$work/on" | median)
  awk -v l="$label" -v fr="$f_rps" -v nr="$n_rps" -v fc="$f_cpu" -v nc="$n_cpu" 'BEGIN {
    printf "%-22s %5d | %9d %9d %6.2f | %8.2f %8.2f %6.2f\n", l, 256, fr, nr, nr / fr, fc, nc, nc / fc }'
done
