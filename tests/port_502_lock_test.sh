#!/usr/bin/env bash
# The port-502 lock, in the shell (scripts/lib.sh) and in Python
# (tests/support/client.py), on a lock file of the test's own: a taker waits
# while another process holds it and gets it once that one lets go; a taker
# started under `flock FILE` takes its caller's lock at once, where opening
# the file anew would wait on the caller forever, and leaves it held.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
holder=""
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
lock=$work/port502.lock
failed=0
check() {  # what, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failed=1; fi
}

# Each taker prints "taken", then holds the lock for a moment. What listens
# on port 502 meanwhile is others' business here: the probe sees nothing.
shell_taker="source '$root/scripts/lib.sh'; port_502_lock='$lock'; port_502_listens() { false; }
  take_port_502_lock; echo taken; sleep 0.3
  release_port_502_lock"
python_taker="import sys, time; sys.path.insert(0, '$root/tests/support'); import client
client.PORT_502_LOCK = '$lock'
client.port_502_listens = lambda: False
with client.port_502_lock():
    print('taken', flush=True); time.sleep(0.3)"
takers=("bash -c" "python3 -c")

for i in 0 1; do
  kind=${takers[i]%% *}
  code=$shell_taker
  [ "$i" -eq 1 ] && code=$python_taker
  # Held by another process: the taker says it waits, and takes the lock
  # once that one lets go.
  # One process holds it, so that ending that process lets it go.
  bash -c 'exec 9>>"$1" && flock 9 && exec sleep 60' _ "$lock" &
  holder=$!
  for _ in $(seq 100); do flock -n "$lock" true || break; sleep 0.05; done
  # Each taker's output a file of its own: a taker slow to start must not
  # have the one before's output read for its own.
  said=$work/$kind.out
  # shellcheck disable=SC2086 # the taker's command is two words
  timeout 20 ${takers[i]} "$code" >"$said" &
  taker=$!
  for _ in $(seq 200); do grep -q waiting "$said" 2>/dev/null && break; sleep 0.1; done
  check "$kind: waits while another process holds the lock" \
    test "$(cat "$said")" = "waiting for $lock"
  kill "$holder"
  wait "$holder" || true
  holder=""
  wait "$taker" || true
  check "$kind: takes it once the other lets go" grep -qx taken "$said"
  # Under flock FILE: the caller's lock, at once; still the caller's after.
  out=$(timeout 5 flock "$lock" bash -c "${takers[i]} \"\$1\" && flock -n \"$lock\" true && echo other-got-it" _ "$code" ||
    true)
  check "$kind: under flock FILE, takes the caller's lock at once" grep -qx taken <<<"$out"
  check "$kind: the caller still holds it after" test "$(grep -c other-got-it <<<"$out")" = 0
done
exit "$failed"
