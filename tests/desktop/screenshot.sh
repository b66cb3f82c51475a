#!/usr/bin/env bash
# Starts the built application in a private X server and saves a screenshot of its window.
#   tests/desktop/screenshot.sh [out.png] [seconds to wait, default 4]
# Uses build/tessarindo (or $TSN_BUILD_DIR/tessarindo) and throw-away data folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/tessarindo-window.png}
wait_s=${2:-4}
app=${TSN_BUILD_DIR:-$root/build}/tessarindo
[ -x "$app" ] || { echo "screenshot: $app is not built" >&2; exit 1; }
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is not installed" >&2; exit 1; }
done

scratch=$(mktemp -d /tmp/tsn-shot.XXXXXX)
xvfb_pid="" app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

exec 3>"$scratch/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 2>/dev/null &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$scratch/display")"

mkdir -p "$scratch"/{data,state,config,cache,home}
XDG_DATA_HOME=$scratch/data XDG_STATE_HOME=$scratch/state XDG_CONFIG_HOME=$scratch/config \
  XDG_CACHE_HOME=$scratch/cache HOME=$scratch/home GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
  "$app" >"$scratch/app.log" 2>&1 &
app_pid=$!

title="Tessarindo - Virtual Microphone Mixer"
win=$(timeout 20 xdotool search --sync --onlyvisible --name "^$title\$" | head -1) || {
  echo "screenshot: the window did not appear" >&2; cat "$scratch/app.log" >&2; exit 1; }
sleep "$wait_s"
mkdir -p "$(dirname "$out")"
import -window "$win" "$out"
echo "$out"
