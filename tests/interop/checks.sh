# The ok/FAIL line of each check and the closing count that every interop
# client prints. Sourced by a client that sets `tool`, the name it goes by,
# and `out`, the file that holds what the tool said last.
passed=0
failed=0

check() {  # what, then the command whose success is the check
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAIL: $what"
    echo "--- $tool said:"
    cat "$out"
    echo "---"
  fi
}

summary() {  # fails when a check did
  echo "$tool interop: $passed passed, $failed failed"
  [[ $failed -eq 0 ]]
}
