#!/usr/bin/env bash
# The device tools against the private sound server: the cable is listed as the virtual output
# and "Speakers" as the default physical one (by audio-probe and by get_audio_devices), and a tone
# played into the cable comes back at its level. On PipeWire both are also done through the native
# backend, the one the app picks there. Exit 77 (skipped) without the private server.
set -euo pipefail
probe=$1
invoke=$2
if [ -z "${TSN_AUDIO_SERVER_DIR:-}" ] || [[ "${PULSE_SERVER:-}" != unix:* ]]; then
  echo "no private sound server" >&2
  exit 77
fi
export XDG_DATA_HOME=$(mktemp -d "${TMPDIR:-/tmp}/tsn-probe.XXXXXX")
trap 'rm -rf "$XDG_DATA_HOME"' EXIT

check_list() {  # JSON text
  grep -q '"name":"CABLE Input","device_type":"OutputVirtual"' <<<"$1"
  grep -q '"name":"Speakers","device_type":"OutputPhysical","is_default":true' <<<"$1"
}
backends=(pulse)
[ "${TSN_AUDIO_SERVER_KIND:-}" = pipewire ] && backends+=(pipewire)
for backend in "${backends[@]}"; do
  list=$("$probe" --backend "$backend" list)
  echo "$list"
  check_list "$list"
  "$probe" --backend "$backend" loopback
done
answer=$(TSN_AUDIO_BACKEND=auto "$invoke" get_audio_devices '{}' 2>/dev/null)
echo "$answer"
grep -q '^{"success":true,"data":\[' <<<"$answer"
check_list "$answer"
