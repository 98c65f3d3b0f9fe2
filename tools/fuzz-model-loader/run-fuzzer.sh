#!/usr/bin/env bash
# Fuzzes the ggml model loader with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer:
#   tools/fuzz-model-loader/run-fuzzer.sh [SECONDS] [extra libFuzzer flags]
# Needs clang and libclang-rt-14-dev. Seeds are small generated models in each storage type;
# the corpus and any crash files stay in build/fuzz-model-loader/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-600}
shift || true
out=${TOLVANE_BUILD_DIR:-$root/build}/fuzz-model-loader
mkdir -p "$out/corpus" "$out/seeds"
"$root/scripts/build.sh" make-test-model >/dev/null
for type in f32 f16 q8_0 q5_0 q5_1 q4_0 q4_1; do
    "${TOLVANE_BUILD_DIR:-$root/build}/tools/make-test-model/make-test-model" "$out/seeds/model-$type.bin" \
        --type "$type" --state 32 --heads 2 --text-state 8 --text-heads 2 --mels 80 --text-ctx 448
done
head -c 70000 "$out/seeds/model-f16.bin" >"$out/seeds/header-and-vocabulary.bin"
src=$root/src/speech
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src" \
    "$(dirname "$0")/ModelLoaderFuzzTarget.cpp" "$src/ByteSource.cpp" "$src/GgmlTypes.cpp" "$src/SpeechError.cpp" \
    "$src/Vocabulary.cpp" "$src/WhisperModel.cpp" -o "$out/model-loader-fuzzer"
cd "$out"
# -rss_limit_mb: an unbounded allocation driven by the input shows up as a failure.
./model-loader-fuzzer corpus seeds -max_total_time="$seconds" -max_len=2000000 -rss_limit_mb=1024 \
    -malloc_limit_mb=512 -timeout=10 "$@"
