#!/usr/bin/env bash
# Usage: with_server.sh SERVER CLIENT [ARGS...]
# Starts the real server binary on port 502, waits until it listens, runs the
# client, stops the server. Fails when the client fails, when an arrival line
# on the server's standard output has no closing line for the same peer, or
# when the server's standard error shows a sanitizer report.
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/../../scripts/lib.sh"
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

take_port_502_lock
"$server" >"$out" 2>"$err" &
pid=$!
wait_port_502 "$pid" 5 || { stop; fail "the server does not listen on port 502: $(head -c 300 "$err")"; }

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
