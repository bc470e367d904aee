#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh                      everything (unit, real clients, desktop)
#   scripts/test.sh --sanitize address   unit tests under ASan + UBSan + LeakSanitizer
#   scripts/test.sh --sanitize thread    unit tests under TSan
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$("$here/scripts/bootstrap.sh" "$@" | tail -n 1)
label=()
[[ " $* " == *" --sanitize "* ]] && label=(-L unit)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" "${label[@]}"
