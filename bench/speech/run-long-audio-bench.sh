#!/usr/bin/env bash
# Peak memory of `tolvane transcribe` on a 1-minute and a 2-hour recording (one spoken sentence pair
# looped, AAC in m4a), to show that long audio is decoded window by window in bounded memory:
#   bench/speech/run-long-audio-bench.sh [MODEL]        (default: ../shared/models/ggml-tiny.bin)
# The 2-hour run transcribes 240 windows: expect tens of minutes on 2 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
model=${1:-${TOLVANE_TEST_MODELS:-$root/../shared/models}/ggml-tiny.bin}
"$root/scripts/build.sh" tolvane >/dev/null
tolvane=${TOLVANE_BUILD_DIR:-$root/build}/src/app/tolvane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

espeak-ng -v en-us -s 150 -w "$work/a.wav" "Please send the report to the whole team before Friday."
espeak-ng -v en-us -s 150 -w "$work/b.wav" "The meeting moves to the large room upstairs."
sox -R "$work/a.wav" "$work/b.wav" -r 16000 -c 1 -b 16 "$work/unit.wav" pad 0 1 # 7.66 s
sox -R "$work/unit.wav" "$work/1m.wav" repeat 7      # 61 s
sox -R "$work/unit.wav" "$work/2h.wav" repeat 940    # 7210 s
for clip in 1m 2h; do
    ffmpeg -loglevel error -y -i "$work/$clip.wav" -c:a aac -b:a 32k "$work/$clip.m4a"
    rm "$work/$clip.wav"
done
echo "model $(basename "$model"), load: $(cut -d' ' -f1-3 /proc/loadavg)"
for clip in 1m 2h; do
    /usr/bin/time -f "$clip: wall %e s, CPU %U+%S s, peak RSS %M kB" \
        "$tolvane" transcribe "$work/$clip.m4a" --model "$model" --language en >"$work/$clip.txt"
    echo "   $(wc -w <"$work/$clip.txt") words transcribed"
done
