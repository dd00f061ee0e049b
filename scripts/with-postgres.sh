#!/usr/bin/env bash
# Runs a command with ACCRUAL_TEST_DATABASE_URI naming a database on a throwaway PostgreSQL cluster:
# made with initdb in a temporary folder, listening on a free loopback port and on a socket in that
# folder, stopped and removed when the command ends, fails or is interrupted. Exits with the
# command's status. A developer's own server is used instead when the variable is already set:
#
#   scripts/with-postgres.sh ctest --test-dir build -j2
#   ACCRUAL_TEST_DATABASE_URI=postgresql://me@localhost/scratch scripts/with-postgres.sh ctest ...
#
# The server comes from Debian's postgresql-15 (scripts/deps.sh installs it). As root, the cluster
# runs as the postgres user, which owns the folder.
#
# For tests that take the server away for a while, ACCRUAL_TEST_PG_CTL names a command that runs
# pg_ctl on the throwaway cluster as its owner, with the cluster's settings for a start
# (`"$ACCRUAL_TEST_PG_CTL" stop -m fast -w`, `"$ACCRUAL_TEST_PG_CTL" start -w`), and
# ACCRUAL_TEST_PG_DATA its data folder. Neither is set when a developer's own server is used. ACCRUAL_PG_DURABLE=1 keeps the server's shipped
# settings (fsync and full page writes on) for benchmarks of commits. ACCRUAL_PG_SETTINGS adds
# server settings for a look inside, e.g. "-c shared_preload_libraries=pg_stat_statements".
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
if [[ -n ${ACCRUAL_TEST_DATABASE_URI:-} ]]; then
  exec "$@"
fi

bindir=${POSTGRES_BINDIR:-/usr/lib/postgresql/15/bin}
if [[ ! -x $bindir/postgres ]]; then
  echo "$0: no PostgreSQL server in $bindir (scripts/deps.sh installs postgresql-15)" >&2
  exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/accrual-pg.XXXXXX")
data=$dir/data
as_owner=()
if ((EUID == 0)); then
  chown postgres: "$dir"
  as_owner=(runuser -u postgres --)
fi
# The server's tools run from the folder they own, so that they never complain about ours.
in_cluster() { (cd "$dir" && "${as_owner[@]}" "$@"); }

child=
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [[ -n $child ]] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [[ -f $data/postmaster.pid ]]; then
    if ! in_cluster "$bindir/pg_ctl" -D "$data" -m fast -w -t 20 stop >/dev/null 2>&1; then
      # Still there after a fast stop: end it without ceremony, it is throwaway.
      pid=$(head -n1 "$data/postmaster.pid" 2>/dev/null || true)
      [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

in_cluster "$bindir/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C --no-sync \
  >"$dir/initdb.log" 2>&1 || {
  cat "$dir/initdb.log" >&2
  exit 1
}

# Tests need no durability; a benchmark that measures commits asks for the shipped settings.
# Room for the connections of the instances that tests run at once (scripts/test-jobs.sh).
settings="-c fsync=off -c full_page_writes=off"
[[ ${ACCRUAL_PG_DURABLE:-0} == 1 ]] && settings=""
settings+=" -c max_connections=400 ${ACCRUAL_PG_SETTINGS:-}"

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A free port is picked at random and checked; another program may still take it before the
# server does, so a failed start tries a fresh one. It lies above the ports the tests give their
# services (20000 to 29999) and below the ephemeral ones (32768 and up), so that neither takes it
# while a test has the server stopped.
# pg_ctl on this cluster as its owner, with the settings for a start on the given port: for the
# start below and for tests that stop and start the server.
write_pg_ctl() {
  {
    echo '#!/bin/sh'
    printf 'cd %q || exit 1\n' "$dir"
    printf 'exec %s %q -D %q -l %q -o %q "$@"\n' "${as_owner[*]}" "$bindir/pg_ctl" "$data" \
      "$dir/server.log" "-c listen_addresses=127.0.0.1 -p $1 -k $dir $settings"
  } >"$dir/pg_ctl"
  chmod 755 "$dir/pg_ctl"
}

started=
for attempt in 1 2 3 4 5; do
  port=$((30000 + RANDOM % 2700))
  port_in_use "$port" && continue
  write_pg_ctl "$port"
  if "$dir/pg_ctl" -w -t 30 start >/dev/null; then
    started=1
    break
  fi
done
if [[ -z $started ]]; then
  echo "$0: the throwaway PostgreSQL server did not start" >&2
  cat "$dir/server.log" >&2 || true
  exit 1
fi

"$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres -d postgres \
  -c 'CREATE DATABASE accrual_test' >/dev/null

export ACCRUAL_TEST_DATABASE_URI="postgresql://postgres@127.0.0.1:$port/accrual_test"
export ACCRUAL_TEST_PG_CTL=$dir/pg_ctl
export ACCRUAL_TEST_PG_DATA=$data
# In the background so that a signal reaches the trap at once instead of after the command.
"$@" &
child=$!
set +e
wait "$child"
status=$?
set -e
child=
exit "$status"
