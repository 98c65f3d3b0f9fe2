#!/usr/bin/env bash
# "Faster" (greedy) against "More accurate" (beam 5), with and without the "Words and names"
# vocabulary, on the held-out sentences and the sentences with names:
#   bench/speech/run-accuracy-bench.sh [MODEL...]
# Prints word errors, names spelled right and time per clip for each model (default: tiny,
# tiny-q5_1 and base-q5_1 from TOLVANE_TEST_MODELS or ../shared/models), and the load average
# around each model's run: on a shared machine only figures of one run compare.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/build.sh" accuracy_benchmark >/dev/null
build=${TOLVANE_BUILD_DIR:-$root/build}
echo "machine: $(nproc) cores, $(uptime | sed 's/.*load average/load average/')"
exec "$build/bench/speech/accuracy_benchmark" "$@"
