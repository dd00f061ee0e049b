#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh, from the release build in the given folder,
# build/ by default) and checks it as an operator would meet it: lintian finds nothing to
# report, systemd-analyze accepts the unit, and installed with dpkg the service starts with the
# packaged settings, answers on a loopback port, stops on SIGTERM and is purged again. The
# package and the server go whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-need.sh lintian systemd curl
deb=$(bash scripts/package.sh "${1:-build}")
echo "package-check: $deb" >&2

# Errors fail the check, and so do warnings: the few that do not apply are overridden, with the
# reason, in the package.
lintian --fail-on error,warning --display-info "$deb"

if dpkg-query -W -f='${db:Status-Abbrev}' accrual 2>/dev/null | grep -q '^[ih]'; then
  echo "package-check: accrual is installed on this machine already; not touching it" >&2
  exit 1
fi
pid=
log=$(mktemp)
cleanup() {
  if [[ -n $pid ]]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  dpkg --purge accrual >/dev/null 2>&1 || true
  rm -f "$log"
}
trap cleanup EXIT
dpkg -i "$deb"

unit=/lib/systemd/system/accrual.service
# verify has no failure status for a warning, and may fail for another unit on the machine that
# this one orders itself after: any complaint about this unit fails the check. (Documentation= is
# left out: a machine without man-db could not open the page.)
verify_status=0
verify=$(systemd-analyze verify --man=no "$unit" 2>&1) || verify_status=$?
if grep -F accrual <<<"$verify" >&2; then exit 1; fi
if ((verify_status != 0)); then
  echo "package-check: systemd-analyze verify, about other units: $verify" >&2
fi
systemd-analyze security --offline=yes "$unit" 2>/dev/null | tail -1 || true

# The packaged settings, on a loopback port, as an unprivileged user like the unit's own.
port_accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
start() {
  (
    set -a
    # shellcheck source=/dev/null
    . /etc/default/accrual
    set +a
    export RUN_ADDRESS=127.0.0.1:$port
    exec setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/accrual
  ) 2>"$log" &
  pid=$!
}
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  port_accepts "$port" && continue
  start
  for _ in $(seq 100); do
    port_accepts "$port" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  port_accepts "$port" && kill -0 "$pid" 2>/dev/null && break
  # Another program took the port first (or the service did not start): try another port.
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
done
if [[ -z $pid ]]; then
  echo "package-check: /usr/bin/accrual did not listen:" >&2
  cat "$log" >&2
  exit 1
fi

url=http://127.0.0.1:$port/api/orders
expect() {
  local want=$1 got
  shift
  got=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$@")
  [[ $got == "$want" ]] || {
    echo "package-check: $* answered $got, not $want" >&2
    exit 1
  }
}
# Known to no one yet: 204. Submitted: 202, and then it is known.
expect 204 "$url/79927398713"
expect 202 -H 'Content-Type: application/json' -d '{"order":"79927398713","goods":[]}' "$url"
expect 200 "$url/79927398713"

# A graceful stop takes at most 10 s: past 20 s the service is killed, and fails the check.
kill -TERM "$pid"
(sleep 20 && kill -KILL "$pid") >/dev/null 2>&1 &
watchdog=$!
status=0
wait "$pid" || status=$?
pid=
kill "$watchdog" 2>/dev/null || true
if ((status != 0)); then
  echo "package-check: the service ended with status $status after SIGTERM:" >&2
  cat "$log" >&2
  exit 1
fi
dpkg --purge accrual
if [[ -e /usr/bin/accrual || -e $unit || -e /etc/default/accrual ]]; then
  echo "package-check: files left after the purge" >&2
  exit 1
fi
echo "package-check: ok" >&2
