# Shared by the desktop end-to-end scripts (sourced): a scratch directory `work`, the children
# listed in `pids` killed and reaped at exit, failure reports that show the program's output
# (written to `log`), and bounded waiting.
work=$(mktemp -d)
pids=()
log=$work/program.log
cleanup() {
  # Reverse order of start, and reap each one: nothing else here would.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- the program's output:" >&2
  cat "$log" >&2 2>/dev/null || true
  exit 1
}

# until CMD succeeds, at most SECONDS seconds
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

logged() { grep -qF -- "$1" "$log"; }
