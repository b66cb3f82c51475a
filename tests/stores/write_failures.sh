#!/usr/bin/env bash
# Runs the StoreWriteFailure tests against a tiny tmpfs and a read-only bind mount, in a private
# mount namespace so nothing outlives the run. Needs root (CI runs as root); exits 77 (skipped)
# when mounts are not allowed here.
set -euo pipefail
tests_bin=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tsn-write-failures.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/full" "$scratch/ro-src" "$scratch/ro"
printf '{\n  "app_settings": 1\n}' > "$scratch/ro-src/settings.json"

if ! unshare -m --propagation private true 2>/dev/null; then
  echo "write_failures: cannot make a mount namespace here; skipped"
  exit 77
fi
exec unshare -m --propagation private bash -euo pipefail -c '
  scratch=$1 tests_bin=$2
  mount -t tmpfs -o size=64k tmpfs "$scratch/full"
  mount --bind "$scratch/ro-src" "$scratch/ro"
  mount -o remount,bind,ro "$scratch/ro"
  TSN_FULL_DIR=$scratch/full TSN_READONLY_DIR=$scratch/ro "$tests_bin"
' bash "$scratch" "$tests_bin"
