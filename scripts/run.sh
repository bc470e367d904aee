#!/usr/bin/env bash
# Installs what is missing, builds, and serves the current directory on port 2121.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$("$here/scripts/bootstrap.sh" | tail -n 1)
exec "$build_dir/apps/quaywire/quaywire" "$@"
