#!/usr/bin/env bash
# The real binary on port 502 started with standard output closed: it serves
# as usual, and no connection line reaches a client. Its arguments are the
# command that runs the server, as for binary_test.sh.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/../scripts/lib.sh"
server=("$@")
err=$(mktemp)
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -f "$err"' EXIT

take_port_502_lock
"${server[@]}" >&- 2>"$err" &
pid=$!
wait_port_502 "$pid" || fail "the server does not listen on port 502: $(cat "$err")"

python3 - <<'PY'
import socket
for i in range(50):
    host = "127.0.0.1" if i % 2 == 0 else "::1"
    s = socket.create_connection((host, 502), timeout=5)
    s.sendall(bytes.fromhex("00 01 00 00 00 06 01 03 00 02 00 01"))
    reply = b""
    while len(reply) < 11:
        chunk = s.recv(64)
        if not chunk:
            break
        reply += chunk
    s.settimeout(0.05)
    try:
        extra = s.recv(64)
    except socket.timeout:
        extra = b""
    expected = bytes.fromhex("00 01 00 00 00 05 01 03 02 00 01")
    if reply != expected or extra:
        raise SystemExit(f"FAIL: connection {i}: got {(reply + extra).hex(' ')}")
    s.close()
PY
# Still serving once all 50 have gone with their lines.
read_fresh_unit_3 127.0.0.1 >/dev/null
kill -0 "$pid" 2>/dev/null || fail "the server ended"
if grep -qE 'Sanitizer|runtime error' "$err"; then
  cat "$err" >&2
  exit 1
fi
echo "binary with standard output closed: 50 connections served"
