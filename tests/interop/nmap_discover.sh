#!/usr/bin/env bash
# nmap's modbus-discover script, as Debian ships it, against the real server
# on port 502. Usage: nmap_discover.sh NMAP
#
# The script asks each unit id from 1 on for function 17 (Report Server ID)
# and, on any answer for that function, asks the same unit for function 43
# (Read Device Identification), each over a connection of its own. The server
# serves neither: an unknown function code gets exception 1 whatever the unit,
# since the function is checked before the unit. So the script lists unit 1
# with "error: ILLEGAL FUNCTION" and stops there; with aggressive=true it goes
# on through unit 246 and lists every one of them the same way, units 1 and 3
# no different from the rest, and never a "Device identification" line.
# with_server.sh checks that each of those connections got its two lines.
set -uo pipefail
nmap=$1
tool=nmap
source "$(dirname "$0")/checks.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

discover() {  # nmap arguments
  timeout 120 "$nmap" -Pn -p 502 --script modbus-discover "$@" 127.0.0.1 >"$out" 2>&1
}

shows() {  # the script's expected output: true when nmap said exactly that of port 502
  # nmap ends a line of the script's output with a space after each colon.
  grep -qE '^502/tcp +open +modbus$' "$out" && [[ "$(grep '^|' "$out" | sed 's/ *$//')" == "$1" ]] && return 0
  printf -- '--- expected port 502/tcp open modbus and:\n%s\n' "$1"
  return 1
}

discover
check "port 502 is Modbus; unit 1 answers function 17 with exception 1" \
  shows $'| modbus-discover:\n|   sid 0x1:\n|_    error: ILLEGAL FUNCTION'

discover --script-args modbus-discover.aggressive=true
want="| modbus-discover:"
for unit in $(seq 246); do
  want+=$(printf '\n|   sid 0x%x:\n|     error: ILLEGAL FUNCTION' "$unit")
done
want="${want%|     error: ILLEGAL FUNCTION}|_    error: ILLEGAL FUNCTION"
check "aggressive: units 1 to 246 all answer function 17 with exception 1" shows "$want"

summary
