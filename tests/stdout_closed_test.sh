#!/usr/bin/env bash
# The real binary on port 502 started with standard output closed: it serves
# as usual, and no connection line reaches a client. Its arguments are the
# command that runs the server, as for binary_test.sh.
set -euo pipefail
server=("$@")
err=$(mktemp)
trap 'kill "$pid" 2>/dev/null || true; rm -f "$err"' EXIT

"${server[@]}" >&- 2>"$err" &
pid=$!
for _ in $(seq 100); do
  grep -qE '^ *[0-9]+: [0-9A-F]+:01F6 [0-9A-F]+:0000 0A' /proc/net/tcp6 /proc/net/tcp 2>/dev/null && break
  sleep 0.1
done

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
sleep 0.2
if ! kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: the server ended" >&2
  exit 1
fi
if grep -qE 'Sanitizer|runtime error' "$err"; then
  cat "$err" >&2
  exit 1
fi
echo "binary with standard output closed: 50 connections served"
