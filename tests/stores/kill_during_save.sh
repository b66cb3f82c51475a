#!/usr/bin/env bash
# Kills a process with SIGKILL at random moments while it saves a store again and again; after
# each kill, the store file and its backup must still parse and the store must open healthy.
set -euo pipefail
loop_bin=$1
rounds=${2:-40}
dir=$(mktemp -d "${TMPDIR:-/tmp}/tsn-kill-save.XXXXXX")
trap 'rm -rf "$dir"' EXIT

for round in $(seq 1 "$rounds"); do
  "$loop_bin" save "$dir" 2>/dev/null &
  pid=$!
  sleep "0.$(printf '%03d' $((RANDOM % 150 + 5)))"
  kill -9 "$pid" 2>/dev/null || { echo "round $round: the saver ended early"; exit 1; }
  wait "$pid" 2>/dev/null || true
  state=$("$loop_bin" check "$dir" 2>/dev/null)
  if [ "$state" != healthy ]; then
    echo "round $round: the store is $state"
    exit 1
  fi
done
echo "kill_during_save: $rounds kills during saves, every store parsed"
