#!/usr/bin/env bash
# The log commands through tessarindo-invoke: a front-end line lands in today's log file.
set -uo pipefail
tool=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tsn-invoke-log.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME=$scratch/data XDG_STATE_HOME=$scratch/state NO_COLOR=1
unset TESSARINDO_LOG
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

before=$(date -u +%F)
out=$("$tool" log_from_webview '{"level":"warn","message":"x"}' 2>/dev/null) || fail "log_from_webview exited $?"
[ "$out" = null ] || fail "log_from_webview answered '$out'"
after=$(date -u +%F)
logs=$XDG_STATE_HOME/com.tessarindo.app/logs
lines=$(cat "$logs/tessarindo.log.$before" "$logs/tessarindo.log.$after" 2>/dev/null | sort -u)
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}Z  WARN webview: x$' <<<"$lines" \
  || fail "no WARN line of target webview in $logs: $lines"
grep -q ' INFO tessarindo_lib::infrastructure::logging: Logging initialized$' <<<"$lines" \
  || fail "no 'Logging initialized' line"

# A forged line stays one line.
"$tool" log_from_webview '{"level":"error","message":"a\n2026-01-01T00:00:00.000000Z ERROR tessarindo_lib: forged"}' \
  >/dev/null 2>&1
grep -q '^2026-01-01T00:00:00.000000Z ERROR tessarindo_lib: forged' "$logs"/tessarindo.log.* \
  && fail "a front-end message started a line of its own"

recent=$("$tool" get_recent_logs 2>/dev/null)
grep -q '"target":"tessarindo_lib::infrastructure::logging","message":"Logging initialized"' <<<"$recent" \
  || fail "get_recent_logs lacks 'Logging initialized': $recent"

err=$("$tool" log_batch_from_webview '{"entries":[{"level":"warn"}]}' 2>&1 >/dev/null | tail -n 1)
[ "$err" = 'invalid args `entries` for command `log_batch_from_webview`: missing field `message`' ] \
  || fail "log_batch_from_webview error: $err"

[ "$failures" = 0 ] && echo "invoke_log: all cases passed"
exit $((failures > 0))
