#!/usr/bin/env bash
# Keeps nginx's list of accrual instances to those whose admin listener answers GET /readyz 200.
#   deploy/readyz-sync.sh /etc/nginx/upstreams.conf 10.0.0.1:8080=10.0.0.1:9090 10.0.0.2:8080=10.0.0.2:9090
# Each argument after the file is MAIN=ADMIN: an instance's main address and its admin address.
# Every second it asks each admin listener (1 s timeout), writes the ready ones' main addresses to
# the file, and reloads nginx when the list changed. With none ready, every instance is listed:
# nginx then answers from whichever still takes connections rather than refusing everything.
# NGINX_RELOAD overrides the reload command (default: nginx -s reload).
set -euo pipefail
out=$1
shift
last=
while :; do
  ready=()
  for pair in "$@"; do
    main=${pair%%=*} admin=${pair#*=}
    if [[ $(curl -s -o /dev/null -m 1 -w '%{http_code}' "http://$admin/readyz") == 200 ]]; then
      ready+=("$main")
    fi
  done
  if ((${#ready[@]} == 0)); then
    for pair in "$@"; do ready+=("${pair%%=*}"); done
  fi
  list=$(printf 'server %s max_fails=1 fail_timeout=2s;\n' "${ready[@]}")
  if [[ $list != "$last" ]]; then
    printf '%s\n' "$list" >"$out.tmp" && mv "$out.tmp" "$out"
    ${NGINX_RELOAD:-nginx -s reload} 2>/dev/null || true
    last=$list
  fi
  sleep 1
done
