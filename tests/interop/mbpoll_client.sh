#!/usr/bin/env bash
# mbpoll, as Debian ships it, against the real server on port 502.
# Usage: mbpoll_client.sh MBPOLL STAMP1 STAMP3 (the two build-time targets).
#
# mbpoll opens a connection of its own for every invocation, and unit state
# lives as long as its connection: a write is gone by the next invocation, so
# what one write does to the flag cannot be read back with mbpoll. What each
# invocation shows is checked instead: reads of fresh state (both units over
# one connection with -a 1,3), writes that are acknowledged (one value is
# function 6, two values function 16), and the refusals with exception 2.
# -0 makes -r the register address itself; by default mbpoll counts from 1.
set -uo pipefail
mbpoll=$1
stamp1=$(($2))
stamp3=$(($3))
tool=mbpoll
source "$(dirname "$0")/checks.sh"

out=$(mktemp)
trap 'rm -f "$out"' EXIT
poll() {  # mbpoll arguments; output, both streams, goes to $out
  timeout 20 "$mbpoll" -m tcp -0 -1 -o 3 "$@" >"$out" 2>&1
}

# The "[n]: value" lines of $out for the unit polled under "-- Polling slave U...".
values_of() {
  awk -v unit="$1" '/^-- Polling slave/ { current = ($4 == unit "...") } current && /^\[[0-9]+\]:/ { print $1, $2 }' "$out"
}
hex() { printf '0x%04X' "$1"; }

reads_fresh_units() {
  poll -a 1,3 -r 0 -c 3 -t 4:hex "$1" || return 1
  [[ "$(values_of 1)" == "[0]: $(hex $((stamp1 >> 16)))"$'\n'"[1]: $(hex $((stamp1 & 0xFFFF)))"$'\n'"[2]: 0x0001" ]] &&
    [[ "$(values_of 3)" == $'[0]: 0x0000\n[1]: 0x0000\n[2]: 0x0000' ]]
}
check "units 1 and 3 read fresh over one connection (127.0.0.1)" reads_fresh_units 127.0.0.1
check "units 1 and 3 read fresh over one connection (::1)" reads_fresh_units ::1

writes() {  # register, values...: mbpoll acknowledges as many references
  local register=$1
  shift
  poll -a 3 -r "$register" 127.0.0.1 "$@" && grep -q "^Written $# references\.$" "$out"
}
check "unit 3 register 0 written with function 6" writes 0 $((stamp3 >> 16))
check "unit 3 register 1 written with function 6" writes 1 $((stamp3 & 0xFFFF))
check "unit 3 stamp written with function 16" writes 0 $((stamp3 >> 16)) $((stamp3 & 0xFFFF))

refused() {  # expected message, mbpoll arguments: fails with exception 2
  local message=$1
  shift
  ! poll "$@" && grep -q "$message failed: Illegal data address" "$out"
}
check "unit 3 register 2, the flag, refused for writing with exception 2" \
  refused "Write output (holding) register" -a 3 -r 2 127.0.0.1 1
check "unit 2 refused with exception 2, illegal data address" \
  refused "Read output (holding) register" -a 2 -r 0 -c 3 127.0.0.1

summary
