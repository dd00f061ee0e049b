# Sourced by the test scripts: `timed NAME COMMAND [ARG...]` runs one command (not a function:
# errexit would not hold inside it) and prints how long it took, "timing: NAME 12.3 s", to stderr,
# so that a CI log shows where a run's time goes. The command's status is returned.
timed() {
  local name=$1 start=$EPOCHREALTIME status=0
  shift
  "$@" || status=$?
  awk -v a="$start" -v b="$EPOCHREALTIME" -v n="$name" \
    'BEGIN { printf "timing: %s %.1f s\n", n, b - a > "/dev/stderr" }'
  return "$status"
}
