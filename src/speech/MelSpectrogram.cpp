#include "speech/MelSpectrogram.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>

namespace tolvane::speech {

namespace {

constexpr int bins = fftSize / 2 + 1;
constexpr int chunkFrames = 512;

// Real DFT as a matrix: columns 0..200 cosines, 201..401 sines, each of the windowed frame.
const std::vector<float>& dftBasis()
{
    static const std::vector<float> basis = [] {
        std::vector<float> b(static_cast<std::size_t>(fftSize) * 2 * bins);
        for (int n = 0; n < fftSize; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / fftSize);
            for (int k = 0; k < bins; ++k) {
                const double angle = 2.0 * M_PI * static_cast<double>((static_cast<long>(k) * n) % fftSize) / fftSize;
                b[static_cast<std::size_t>(n) * 2 * bins + k] = static_cast<float>(window * std::cos(angle));
                b[static_cast<std::size_t>(n) * 2 * bins + bins + k] = static_cast<float>(-window * std::sin(angle));
            }
        }
        return b;
    }();
    return basis;
}

} // namespace

LogMel logMelSpectrogram(std::span<const float> samples, std::span<const float> filters, int melBins, std::size_t paddingSamples)
{
    const std::size_t length = samples.size() + paddingSamples;
    LogMel mel;
    mel.melBins = melBins;
    mel.frames = static_cast<int>(length / hopLength); // centred frames, the last one dropped
    mel.values.assign(static_cast<std::size_t>(melBins) * mel.frames, 0.0f);
    if (mel.frames == 0)
        return mel;

    // Sample i of the padded signal, with the reflection of the centred framing at both ends.
    auto sampleAt = [&](long i) -> float {
        const long n = static_cast<long>(length);
        if (n == 1)
            return i == 0 && !samples.empty() ? samples[0] : 0.0f;
        while (i < 0 || i >= n)
            i = i < 0 ? -i : 2 * (n - 1) - i;
        return static_cast<std::size_t>(i) < samples.size() ? samples[static_cast<std::size_t>(i)] : 0.0f;
    };
    // Frames past the audio see only padding zeros, whose power is exactly zero; skip their DFT.
    const int audibleFrames = std::min(mel.frames, static_cast<int>((samples.size() + fftSize) / hopLength + 2));

    const auto& basis = dftBasis();
    std::vector<float> frames(static_cast<std::size_t>(chunkFrames) * fftSize);
    std::vector<float> spectrum(static_cast<std::size_t>(chunkFrames) * 2 * bins);
    std::vector<float> power(static_cast<std::size_t>(chunkFrames) * bins);
    std::vector<float> melChunk(static_cast<std::size_t>(chunkFrames) * melBins);
    for (int first = 0; first < audibleFrames; first += chunkFrames) {
        const int count = std::min(chunkFrames, audibleFrames - first);
        for (int f = 0; f < count; ++f) {
            const long start = static_cast<long>(first + f) * hopLength - fftSize / 2;
            float* frame = frames.data() + static_cast<std::size_t>(f) * fftSize;
            for (int n = 0; n < fftSize; ++n)
                frame[n] = sampleAt(start + n);
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, count, 2 * bins, fftSize, 1.0f, frames.data(), fftSize,
                    basis.data(), 2 * bins, 0.0f, spectrum.data(), 2 * bins);
        for (int f = 0; f < count; ++f)
            for (int k = 0; k < bins; ++k) {
                const float re = spectrum[static_cast<std::size_t>(f) * 2 * bins + k];
                const float im = spectrum[static_cast<std::size_t>(f) * 2 * bins + bins + k];
                power[static_cast<std::size_t>(f) * bins + k] = re * re + im * im;
            }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, melBins, bins, 1.0f, power.data(), bins, filters.data(),
                    bins, 0.0f, melChunk.data(), melBins);
        for (int f = 0; f < count; ++f)
            for (int m = 0; m < melBins; ++m)
                mel.values[static_cast<std::size_t>(m) * mel.frames + first + f] = melChunk[static_cast<std::size_t>(f) * melBins + m];
    }

    float maximum = -INFINITY;
    for (float& v : mel.values) {
        v = std::log10(std::max(v, 1e-10f));
        maximum = std::max(maximum, v);
    }
    const float floor = maximum - 8.0f;
    for (float& v : mel.values)
        v = (std::max(v, floor) + 4.0f) / 4.0f;
    return mel;
}

std::vector<float> melWindow(const LogMel& mel, int offset, int frames)
{
    std::vector<float> window(static_cast<std::size_t>(mel.melBins) * windowFrames, 0.0f);
    const int available = std::clamp(std::min(mel.frames - offset, frames), 0, windowFrames);
    for (int m = 0; m < mel.melBins; ++m)
        std::copy_n(mel.values.begin() + static_cast<long>(m) * mel.frames + offset, available,
                    window.begin() + static_cast<long>(m) * windowFrames);
    return window;
}

} // namespace tolvane::speech
