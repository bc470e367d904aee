#!/usr/bin/env bash
# Installs what is missing and builds. Then, on a desktop ($DISPLAY or $WAYLAND_DISPLAY set) and
# without arguments, opens the Brimlet window; otherwise runs the quaywire command with the
# arguments given (by default serving the current directory on port 2121).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$("$here/scripts/bootstrap.sh" | tail -n 1)
if (($# == 0)) && [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]] &&
  [[ -x "$build_dir/desktop/brimlet" ]]; then
  exec "$build_dir/desktop/brimlet"
fi
exec "$build_dir/apps/quaywire/quaywire" "$@"
