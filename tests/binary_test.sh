#!/usr/bin/env bash
# The real binary on port 502: the documented exchanges byte for byte, and its
# two lines on standard output. Its arguments are the command that runs the
# server: the binary, or an emulator and the binary built for another machine.
# First, what only tests use is no part of it (read where this machine's nm
# reads the binary: the native build).
set -euo pipefail
server=("$@")

if [ $# -eq 1 ]; then
  symbols=$(nm -C "$1")
  if ! grep -q 'facility::event_loop::serve' <<<"$symbols"; then
    echo "FAIL: nm finds no symbols in $1; cannot tell what it holds" >&2
    exit 1
  fi
  if test_only=$(grep -E 'worker::(poll|run_for|run_until_idle)|serve_connection|listener::port|count(ed|_callback)|driver::' <<<"$symbols"); then
    echo "FAIL: the server holds code only tests use:" >&2
    echo "$test_only" >&2
    exit 1
  fi
fi
out=$(mktemp)
err=$(mktemp)
trap 'kill "$pid" 2>/dev/null || true; rm -f "$out" "$err"' EXIT

"${server[@]}" some arguments that are ignored >"$out" 2>"$err" &
pid=$!
# Wait until port 502 listens, without connecting to it.
for _ in $(seq 100); do
  grep -qE '^ *[0-9]+: [0-9A-F]+:01F6 [0-9A-F]+:0000 0A' /proc/net/tcp6 /proc/net/tcp 2>/dev/null && break
  sleep 0.1
done

exchange() {  # host request-hex expected-hex
  local got
  got=$(PYTHONPATH="$(dirname "$0")/support" python3 - "$1" "$2" "${#3}" <<'PY'
import socket, sys
from client import receive
host, request, n = sys.argv[1], bytes.fromhex(sys.argv[2]), (int(sys.argv[3]) + 1) // 3
s = socket.create_connection((host, 502), timeout=5)
s.sendall(request)
print(receive(s, n).hex(" ").upper())
print(s.getsockname()[1], file=sys.stderr)
s.close()
PY
  )
  if [[ "$got" != "$3" ]]; then
    echo "FAIL: $2 -> got '$got', expected '$3'" >&2
    exit 1
  fi
}

exchange 127.0.0.1 "00 01 00 00 00 06 03 03 00 00 00 03" "00 01 00 00 00 09 03 03 06 00 00 00 00 00 00"
exchange ::1 "00 01 00 00 00 02 01 2B" "00 01 00 00 00 03 01 AB 01"
exchange 127.0.0.1 "12 34 00 01 00 06 01" "12 34 00 01 00 03 01 80 03"
sleep 0.3

mapfile -t lines <"$out"
expect_line() {  # index regex
  if ! [[ "${lines[$1]:-}" =~ $2 ]]; then
    echo "FAIL: line $1 is '${lines[$1]:-}', expected /$2/" >&2
    exit 1
  fi
}
expect_line 0 '^Incoming connection from 127\.0\.0\.1:[0-9]+$'
expect_line 1 '^Connection from 127\.0\.0\.1:[0-9]+ closed, with maxium pkt_id = 0$'
expect_line 2 '^Incoming connection from \[::1\]:[0-9]+$'
expect_line 3 '^Connection from \[::1\]:[0-9]+ closed, with maxium pkt_id = 0$'
expect_line 5 '^Connection from 127\.0\.0\.1:[0-9]+ closed, with maxium pkt_id = 4294967295$'
# A second server finds port 502 taken: one line on stderr, exit status 1.
status=0
second_err=$("${server[@]}" 2>&1 >/dev/null) || status=$?
if [[ $status -ne 1 || "$second_err" != *"port 502"* ]]; then
  echo "FAIL: a second server exited with $status and said '$second_err'" >&2
  exit 1
fi

if grep -qE 'Sanitizer|runtime error' "$err"; then
  cat "$err" >&2
  exit 1
fi
echo "binary on port 502: 1 passed, 0 failed"
