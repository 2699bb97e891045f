#!/usr/bin/env bash
# The real binary on port 502: the documented exchanges byte for byte, and its
# two lines on standard output. Its arguments are the command that runs the
# server: the binary, or an emulator and the binary built for another machine.
# First, what only tests use is no part of it: code only tests use lives in
# tests/, and no symbol of the binary comes from a file there (read where
# this machine's nm reads the binary and its debug information: the native
# build).
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/../scripts/lib.sh"
server=("$@")

if [ $# -eq 1 ]; then
  symbols=$(nm -C -l "$1")
  grep -q 'facility::event_loop::serve.*src/facility/' <<<"$symbols" ||
    fail "nm finds no symbols with their source files in $1; cannot tell what it holds"
  if test_only=$(grep -E '[[:space:]](\./)*tests/[^[:space:]]*:[0-9]+$' <<<"$symbols"); then
    fail "the server holds code only tests use:"$'\n'"$test_only"
  fi
fi
out=$(mktemp)
err=$(mktemp)
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -f "$out" "$err"' EXIT

take_port_502_lock
"${server[@]}" some arguments that are ignored >"$out" 2>"$err" &
pid=$!
# Until it listens, without connecting to it.
wait_port_502 "$pid" || fail "the server does not listen on port 502: $(cat "$err")"

read_fresh_unit_3 127.0.0.1 >/dev/null
exchange ::1 "00 01 00 00 00 02 01 2B" "00 01 00 00 00 03 01 AB 01" >/dev/null
exchange 127.0.0.1 "12 34 00 01 00 06 01" "12 34 00 01 00 03 01 80 03" >/dev/null
# The closing lines come once the server has seen each client go: up to 10 s
# for all six.
for _ in $(seq 100); do [ "$(wc -l <"$out")" -ge 6 ] && break; sleep 0.1; done

expect_connection_lines "$out" "arrival 127.0.0.1" "closing 127.0.0.1 0" "arrival [::1]" "closing [::1] 0" \
  "arrival 127.0.0.1" "closing 127.0.0.1 4294967295"
# A second server finds port 502 taken: one line on stderr, exit status 1.
status=0
second_err=$("${server[@]}" 2>&1 >/dev/null) || status=$?
[[ $status -eq 1 && "$second_err" == *"port 502"* ]] ||
  fail "a second server exited with $status and said '$second_err'"

if grep -qE 'Sanitizer|runtime error' "$err"; then
  cat "$err" >&2
  exit 1
fi
echo "binary on port 502: 1 passed, 0 failed"
