#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tolvane::speech {

constexpr int fftSize = 400;
constexpr int hopLength = 160;
constexpr int windowFrames = 3000; // 30 s
constexpr int windowSamples = windowFrames * hopLength;

// Whisper's log-mel spectrogram: periodic Hann window of 400 samples, hop 160, centred frames with
// reflected edges, power spectrum through the model's filter bank, log10 clamped at 1e-10 and at
// 8 below the maximum, then (x + 4) / 4. `frames` columns per mel row (row-major melBins x frames).
struct LogMel {
    int melBins = 0;
    int frames = 0;
    std::vector<float> values;

    float at(int mel, int frame) const { return values[static_cast<std::size_t>(mel) * frames + frame]; }
};

// `paddingSamples` zeros are appended first (Whisper appends 30 s so every window is full).
LogMel logMelSpectrogram(std::span<const float> samples, std::span<const float> filters, int melBins,
                         std::size_t paddingSamples);

// melBins x windowFrames: `frames` columns from `offset`, zeros after them (Whisper decodes a
// window from its content frames padded with zeros, but detects the language from the first
// 3000 frames of the padded audio).
std::vector<float> melWindow(const LogMel& mel, int offset, int frames = windowFrames);

} // namespace tolvane::speech
