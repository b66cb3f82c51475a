#!/bin/bash
# Follows one http://HOST:PORT/PATH address as a browser would; the sign-in tests' URL opener.
# The listener may still be starting: the connection is tried for a few seconds.
url=${1#http://}
hostport=${url%%/*}
path=/${url#*/}
connected=
for _ in $(seq 50); do
  if { exec 3<>"/dev/tcp/${hostport%:*}/${hostport#*:}"; } 2>/dev/null; then connected=1; break; fi
  sleep 0.1
done
[ -n "$connected" ] || exit 1
printf 'GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$path" "$hostport" >&3
cat <&3 >/dev/null
