#!/usr/bin/env bash
# Builds and runs the server load benchmark: bench/server/run-server-bench.sh [SECONDS=60] [CLIENTS=50]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/build.sh" server_load_bench tolvane-server >/dev/null
export TOLVANE_SOURCE_DIR="$root"
exec "${TOLVANE_BUILD_DIR:-$root/build}/bench/server/server_load_bench" "${1:-60}" "${2:-50}"
