#!/bin/bash
# Runs a test binary inside its own session bus with a fresh, unlocked keyring. 77: no keyring here.
# The bus activates nothing, so the one keyring daemon is the one started here, and it is stopped
# by its pid; it never holds the caller's output open.
set -u
command -v dbus-run-session >/dev/null && command -v dbus-send >/dev/null &&
  command -v gnome-keyring-daemon >/dev/null || exit 77
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
cat >"$scratch/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
exec dbus-run-session --config-file="$scratch/bus.conf" -- bash -c '
  printf test-password | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$HOME/keyring.log" 2>&1 &
  daemon=$!
  owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
  }
  for _ in $(seq 100); do owned && break; sleep 0.1; done
  if owned; then "$0"; rc=$?; else cat "$HOME/keyring.log" >&2; rc=1; fi
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit $rc' "$1"
