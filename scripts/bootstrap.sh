#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, then configures and
# builds. Idempotent: when everything is present it only (re)builds.
#   scripts/bootstrap.sh [--sanitize address|thread] [--build-dir DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libncurses-dev nlohmann-json3-dev libssl-dev
  python3 curl lftp
  qt6-base-dev libx11-dev xvfb trayer fonts-wqy-microhei xdotool imagemagick
  x11-xserver-utils x11-utils xclip qt6-translations-l10n
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}" >&2
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

sanitize=""
build_dir=""
while (($#)); do
  case "$1" in
    --sanitize) sanitize=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    *) echo "bootstrap: unknown option $1" >&2; exit 2 ;;
  esac
done
if [[ -z "$build_dir" ]]; then
  build_dir="$here/build${sanitize:+-$sanitize}"
fi

# ccache keys on paths relative to the checkout, so another clone reuses earlier compilations.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1

extra=()
if [[ -n "$sanitize" ]]; then
  # Sanitizer builds only run the unit tests: skip what they do not need.
  extra=(-DCMAKE_BUILD_TYPE=Debug -DQUAYWIRE_BUILD_BENCH=OFF -DQUAYWIRE_BUILD_DESKTOP=OFF)
fi
cmake -S "$here" -B "$build_dir" -DQUAYWIRE_SANITIZE="$sanitize" "${extra[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
echo "$build_dir"
