#!/usr/bin/env bash
# Configures (once) and builds Tolvane into build/. Extra arguments go to ninja (targets).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$root/build}
# Configuring every time is cheap and picks up subsystem folders added since the last build.
if [[ -f "$build/CMakeCache.txt" ]]; then
    cmake "$build" >/dev/null
else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -- "$@"
