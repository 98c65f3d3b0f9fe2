#!/usr/bin/env bash
# Builds Tolvane and launches it in the current desktop session.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" tolvane
exec "${TOLVANE_BUILD_DIR:-$root/build}/src/app/tolvane" "$@"
