#!/usr/bin/env bash
# tessarindo-invoke prints the answer and exits 0, or prints the error and exits 1.
set -uo pipefail
tool=$1
export XDG_DATA_HOME=$(mktemp -d "${TMPDIR:-/tmp}/tsn-invoke.XXXXXX")
trap 'rm -rf "$XDG_DATA_HOME"' EXIT
failures=0

# The answer is standard output; an error is the last line of standard error (logs come before it).
expect() {  # expected-status expected-output command [args]
  local status=$1 output=$2
  shift 2
  local got rc err
  err=$(mktemp)
  got=$("$tool" "$@" 2>"$err")
  rc=$?
  [ "$rc" = 0 ] || got=$(tail -n 1 "$err")
  rm -f "$err"
  if [ "$rc" != "$status" ] || [ "$got" != "$output" ]; then
    echo "FAIL: tessarindo-invoke $*"
    echo "  expected ($status): $output"
    echo "  got      ($rc): $got"
    failures=$((failures + 1))
  fi
}

expect 1 'invalid args `enabled` for command `set_mic_monitoring`: invalid type: integer `1`, expected a boolean' \
  set_mic_monitoring '{"enabled":1}'
expect 1 'Command nosuch_command not found' nosuch_command
expect 0 'null' set_mic_monitoring '{"enabled":true}'
expect 0 'null' sync_now
expect 0 '[{"store":"soundboard.json","health":"healthy"},{"store":"settings.json","health":"healthy"}]' \
  store_get_health
expect 1 'Unknown store' store_reset_damaged '{"store":"settings"}'
expect 0 'null' store_reset_damaged '{"store":"settings.json"}'

expect 0 'null' --automation sync_now
{ "$tool" 2>&1 || true; } | grep -q -- '--automation  honour the test overrides' ||
  { echo "FAIL: the usage should tell of --automation"; failures=$((failures + 1)); }

"$tool" store_get_health '{not json' >/dev/null 2>&1
[ $? = 2 ] || { echo "FAIL: arguments that are not JSON should exit 2"; failures=$((failures + 1)); }

[ "$failures" = 0 ] && echo "invoke_tool: all cases passed"
exit $((failures > 0))
