#!/bin/bash
# Follows one http://HOST:PORT/PATH address as a browser would; the sign-in tests' URL opener.
url=${1#http://}
hostport=${url%%/*}
path=/${url#*/}
exec 3<>"/dev/tcp/${hostport%:*}/${hostport#*:}" || exit 1
printf 'GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$path" "$hostport" >&3
cat <&3 >/dev/null
