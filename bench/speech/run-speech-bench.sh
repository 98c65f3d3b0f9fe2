#!/usr/bin/env bash
# Benchmarks the on-device recognizer with the trained tiny and base models:
#   bench/speech/run-speech-bench.sh [MODEL...]
# Builds the benchmark, makes a 5 s and a 30 s speech clip with espeak-ng and runs each model in
# its own process (so that peak memory is per model). The machine's load is printed with the
# figures; compare figures from one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
models_dir=${TOLVANE_MODELS_DIR:-$root/../shared/models}
[[ -d $models_dir ]] || models_dir=/work/shared/models
"$root/scripts/build.sh" speech_benchmark >/dev/null
build=${TOLVANE_BUILD_DIR:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

speak() { espeak-ng -v en-us -s 150 -w "$work/raw.wav" "$2" && sox "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/$1.wav"; }
speak clip5 "Please schedule the quarterly review meeting for next Thursday afternoon."
speak long "The weather service expects heavy rain along the coast tonight, with strong winds after midnight. \
Travellers should check their routes before leaving home and allow extra time in the morning. \
Schools in the northern district will open one hour late, and the ferry to the islands is cancelled until noon. \
The city council will meet on Friday to discuss the repairs to the old bridge, which has been closed since spring."
# Exactly 30 s: the speech, padded with silence or cut.
sox "$work/long.wav" "$work/clip30.wav" pad 0 30 trim 0 30

if [[ $# -gt 0 ]]; then
    models=("$@")
else
    models=("$models_dir/ggml-tiny.bin" "$models_dir/ggml-base-q5_1.bin" "$models_dir/ggml-tiny-q5_1.bin")
fi
for model in "${models[@]}"; do
    "$build/bench/speech/speech_benchmark" "$model" "$work/clip5.wav" "$work/clip30.wav"
    echo
done
