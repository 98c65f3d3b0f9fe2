#!/usr/bin/env bash
# Builds Tolvane and its Debian package into build/ (tolvane_VERSION_ARCH.deb).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" tolvane tolvane_icons
cd "$build"
cpack -G DEB
ls -1 "$build"/tolvane_*.deb
