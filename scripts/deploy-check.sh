#!/usr/bin/env bash
# Checks deploy/nginx.conf and deploy/readyz-sync.sh as an operator would use them: two instances
# of the release service (from the given build folder, build/ by default) with admin listeners
# behind nginx, kept to the ready ones; one is told to stop while requests flow through nginx, and
# every request must still be answered by the service, the stopped one must leave nginx's list and
# end cleanly. Everything started goes whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/apt-need.sh nginx-light curl
bin=$root/${1:-build}/accrual
[[ -x $bin ]] || { echo "deploy-check: no $bin" >&2; exit 1; }

# free_port and wait_port.
# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh
work=$(mktemp -d /tmp/accrual-deploy-XXXXXX)
pids=()
nginx_args=()
cleanup() {
  ((${#nginx_args[@]})) && /usr/sbin/nginx "${nginx_args[@]}" -s stop 2>/dev/null || true
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mains=() admins=() instance_pids=()
for i in 0 1; do
  mains+=("$(free_port)") admins+=("$(free_port)")
  env -u DATABASE_URI RUN_ADDRESS="127.0.0.1:${mains[i]}" ADMIN_ADDRESS="127.0.0.1:${admins[i]}" \
    "$bin" 2>>"$work/instance$i.log" &
  instance_pids+=($!) pids+=($!)
  wait_port "${mains[i]}" && wait_port "${admins[i]}"
done

# The example configuration as shipped, on a free port, with its files in the scratch folder.
front=$(free_port)
sed "s/listen 80;/listen 127.0.0.1:$front;/" deploy/nginx.conf >"$work/nginx.conf"
echo "server 127.0.0.1:${mains[0]};" >"$work/upstreams.conf"
nginx_args=(-c "$work/nginx.conf" -p "$work" -g "pid $work/nginx.pid; error_log $work/error.log;")
/usr/sbin/nginx "${nginx_args[@]}"
wait_port "$front"
# readyz-sync.sh runs the reload command as words: a wrapper keeps the quoting.
printf '#!/bin/sh\nexec /usr/sbin/nginx -c %s -p %s -g "pid %s/nginx.pid; error_log %s/error.log;" -s reload\n' \
  "$work/nginx.conf" "$work" "$work" "$work" >"$work/reload"
chmod +x "$work/reload"
NGINX_RELOAD=$work/reload bash deploy/readyz-sync.sh "$work/upstreams.conf" \
  "127.0.0.1:${mains[0]}=127.0.0.1:${admins[0]}" "127.0.0.1:${mains[1]}=127.0.0.1:${admins[1]}" &
pids+=($!)
for _ in $(seq 100); do
  [[ $(grep -c server "$work/upstreams.conf") == 2 ]] && break
  sleep 0.1
done
[[ $(grep -c server "$work/upstreams.conf") == 2 ]] ||
  { echo "deploy-check: both instances never listed" >&2; cat "$work/upstreams.conf" >&2; exit 1; }
sleep 1.5 # the reload takes a moment to reach the workers

# Requests through nginx for a few seconds, the first instance told to stop after one.
: >"$work/statuses"
(
  for _ in $(seq 150); do
    curl -s -o /dev/null -w '%{http_code}\n' -m 5 "http://127.0.0.1:$front/api/orders/12345678903" \
      >>"$work/statuses" || echo curl-failed >>"$work/statuses"
    sleep 0.02
  done
) &
load=$!
sleep 1
kill -TERM "${instance_pids[0]}"
wait "$load"
status=0
wait "${instance_pids[0]}" || status=$?

bad=$(grep -vc '^204$' "$work/statuses" || true)
echo "deploy-check: $(wc -l <"$work/statuses") requests through nginx, $bad not answered 204;" \
  "the stopped instance exited with $status; listed now: $(tr '\n' ' ' <"$work/upstreams.conf")" >&2
[[ $bad == 0 ]] || { sort "$work/statuses" | uniq -c >&2; exit 1; }
[[ $status == 0 ]] || { cat "$work/instance0.log" >&2; exit 1; }
grep -q "127.0.0.1:${mains[0]} " "$work/upstreams.conf" &&
  { echo "deploy-check: the stopped instance is still listed" >&2; exit 1; }
grep -q "127.0.0.1:${mains[1]} " "$work/upstreams.conf" ||
  { echo "deploy-check: the running instance is not listed" >&2; exit 1; }
echo "deploy-check: ok" >&2
