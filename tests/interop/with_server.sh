#!/usr/bin/env bash
# Usage: with_server.sh SERVER CLIENT [ARGS...]
# Starts the real server binary on port 502, waits until it listens, runs the
# client, stops the server. Fails when the client fails, when an arrival line
# on the server's standard output has no closing line for the same peer, or
# when the server's standard error shows a sanitizer report.
set -uo pipefail
server=$1
shift
err=$(mktemp)
out=$(mktemp)
pid=""
stop() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    pid=""
  fi
}
trap 'stop; rm -f "$err" "$out"' EXIT

# True once one of the server's own sockets listens on port 502 (01F6), so a
# listener left by some other process on this machine is never mistaken for it.
ours_listening() {
  local inode
  for inode in $(awk '$2 ~ /:01F6$/ && $4 == "0A" { print $10 }' /proc/net/tcp6 /proc/net/tcp 2>/dev/null); do
    ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "socket:\[$inode\]" && return 0
  done
  return 1
}

# Port 502 may be held for a while by another run on a shared machine: the
# server then exits at once, and it is started again, up to about 30 seconds.
for attempt in $(seq 30); do
  "$server" >"$out" 2>"$err" &
  pid=$!
  for _ in $(seq 50); do
    ours_listening && break 2
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  stop
  echo "server not listening on port 502 (attempt $attempt): $(head -c 300 "$err")" >&2
  sleep 1
done
if [[ -z "$pid" ]]; then
  echo "FAIL: the server never listened on port 502" >&2
  exit 1
fi

# Peers whose arrival and closing lines do not pair up, with the difference.
unpaired() {
  awk '/^Incoming connection from / { open[$4]++ }
       /^Connection from .* closed,/ { open[$3]-- }
       END { for (peer in open) if (open[peer] != 0) print peer, open[peer] }' "$out"
}

"$@"
rc=$?
# The closing line of a connection the client has just ended may still be
# on its way.
for _ in $(seq 50); do
  [[ -z "$(unpaired)" ]] && break
  sleep 0.1
done
if [[ -n "$(unpaired)" ]]; then
  echo "FAIL: arrival and closing lines do not pair up (peer, arrivals less closings):" >&2
  unpaired >&2
  rc=1
fi
stop
if grep -qE 'Sanitizer|runtime error' "$err"; then
  echo "FAIL: the server reported on standard error:" >&2
  cat "$err" >&2
  rc=1
fi
exit "$rc"
