#!/usr/bin/env bash
# Checks the API document api/openapi.yaml: Redocly's linter first, then the wire. The end-to-end
# flows of the rule and order endpoints run once with a relay in front of each service
# (api/tools/wire-check.js), which checks every answer against the document with Prism's
# validators; an answer the document does not describe fails its test and this script.
#
# usage: bash scripts/openapi-check.sh [build directory, default build]
# The build directory must hold a build of e2e_orders_test (and the service it starts); nothing is
# built here. The npm tools, pinned to exact versions in api/tools/package.json, install once into
# api/tools/node_modules, which git ignores, and again only when that file changes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
tools=$root/api/tools
e2e=$build/tests/e2e/orders/e2e_orders_test
# The flows that speak plain, well-formed HTTP; the wire-fault, pipelining, pressure and timing
# tests live elsewhere or measure the server itself, not what it answers.
flows='FlowTest.*:OrdersTest.*:GoodsTest.*'

if ! command -v node >/dev/null || ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "openapi-check: needs Node.js 20.19 or later (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi
[[ -x $e2e ]] || { echo "openapi-check: no $e2e; build e2e_orders_test first" >&2; exit 1; }

pins_sum=$(sha256sum "$tools/package.json" | cut -d' ' -f1)
stamp=$tools/node_modules/.installed-pins
if [[ ! -f $stamp || $(cat "$stamp") != "$pins_sum" ]]; then
  echo "openapi-check: installing the pinned tools" >&2
  (cd "$tools" && rm -rf node_modules &&
    npm install --no-package-lock --no-audit --no-fund --ignore-scripts --loglevel=error) >&2
  echo "$pins_sum" >"$stamp"
fi

export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
lint_ok=1
lint=$("$tools/node_modules/.bin/redocly" lint --config "$root/api/redocly.yaml" --format=stylish \
  "$root/api/openapi.yaml" 2>&1) || lint_ok=0
# Leaves out Redocly's boxed notices about Node.js versions.
grep -v '[║╔╚]' <<<"$lint" | sed '/^$/d'
((lint_ok)) || { echo "openapi-check: the document fails the lint" >&2; exit 1; }

summary=$(mktemp /tmp/openapi-check-XXXXXX)
trap 'rm -f "$summary"' EXIT
# Each relay ends with its service (and with the test process, should that die first).
proxy="node '$tools/wire-check.js' '$root/api/openapi.yaml' {listen} {upstream} '$summary'"
start=$(date +%s)
# Memory mode: the wire answers are the same with a database, which the database runs cover.
tests_ok=1
env -u ACCRUAL_E2E_DATABASE -u ACCRUAL_TEST_DATABASE_URI ACCRUAL_E2E_PROXY="$proxy" \
  "$e2e" --gtest_filter="$flows" --gtest_brief=1 || tests_ok=0
read -r exchanges violations < <(awk '{e += $2; v += $4} END {print e + 0, v + 0}' "$summary")
echo "openapi-check: $exchanges exchanges checked against api/openapi.yaml in $(($(date +%s) - start)) s, $violations violations"
# No exchange checked would mean the relays never stood in front of the services.
((tests_ok && violations == 0 && exchanges > 0))
