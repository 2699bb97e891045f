#!/usr/bin/env bash
# Protocol code (src/modbus, src/core, src/server.cpp) includes no libuv
# header, directly or through another: the facility keeps libuv behind its
# public header. Ninja's record of every object's headers says so; an object
# missing from that record fails too, so that the check cannot pass unseen.
set -euo pipefail
source_dir=$1
build_dir=$2
deps=$(cd "$build_dir" && ninja -t deps)
failed=0
cd "$source_dir"
for source in src/modbus/*.cpp src/core/*.cpp src/server.cpp; do
  headers=$(awk -v object="/$source.o:" '
    /^[^ ]/ { inside = index($1, object) > 0 && substr($1, length($1) - length(object) + 1) == object; if (inside) found = 1; next }
    inside { print }
    END { if (!found) print "(not in ninja'"'"'s record)" }' <<<"$deps")
  if grep -q 'not in ninja' <<<"$headers"; then
    echo "$source: not in ninja's record of headers; build first" >&2
    failed=1
  elif grep -qE '(^|/)uv(\.h|/)' <<<"$headers"; then
    echo "$source includes libuv:" >&2
    grep -E '(^|/)uv(\.h|/)' <<<"$headers" >&2
    failed=1
  fi
done
exit "$failed"
