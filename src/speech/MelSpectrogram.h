#pragma once

#include "speech/SampleSource.h"

#include <cstddef>
#include <limits>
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

// The same spectrogram computed a chunk of frames at a time from a sample source, keeping only the
// frames from the last discard on: memory does not grow with the length of the audio. Frames are
// log10 mel powers before normalisation (which needs the maximum of the whole audio, see
// scanAudio); the 30 s of padding zeros follow the audio as in logMelSpectrogram.
class LogMelStream {
public:
    LogMelStream(SampleSource& source, std::span<const float> filters, int melBins);

    int melBins() const { return m_melBins; }
    // Raw log10 mel powers of frame f (melBins values), computed when first asked for.
    // f must not precede the last discardBefore().
    const float* frame(int f);
    // Level of the frame's 10 ms of audio in dBFS (silence and padding: -120).
    float level(int f);
    // Whether the audio has ended before frame f's centre; then totalSamples() is known.
    bool pastEnd(int f);
    std::size_t totalSamples() const { return m_ended ? m_sampleEnd : std::numeric_limits<std::size_t>::max(); }
    void discardBefore(int f);

    // melBins x windowFrames, normalised with the audio's maximum: `frames` frames from `offset`,
    // zeros after them (as melWindow).
    std::vector<float> window(int offset, int frames, float maximum);

private:
    void computeChunk(int chunk);
    void readUntil(std::size_t sampleEnd);
    float sampleAt(long i) const;

    SampleSource& m_source;
    std::span<const float> m_filters;
    int m_melBins;
    std::vector<float> m_samples; // samples from m_sampleBase to m_sampleEnd
    std::size_t m_sampleBase = 0;
    std::size_t m_sampleEnd = 0;
    std::vector<float> m_head; // the first samples, for the reflection at the start
    bool m_ended = false;
    int m_firstFrame = 0;          // frames before it are gone
    int m_computedEnd = 0;         // frames [m_firstFrame, m_computedEnd) are held
    std::vector<float> m_frames;   // frame-major, from m_firstFrame
    std::vector<float> m_levels;
};

// What normalising the spectrogram needs from a whole pass over the audio.
struct AudioScan {
    std::size_t samples = 0;
    float maximum = -10.0f; // of the raw log10 mel powers, padding included
};

// Reads the source to its end once. `keep`, when given, receives the samples as long as they fit
// in `keepLimit` (it is left empty when the audio is longer).
AudioScan scanAudio(SampleSource& source, std::span<const float> filters, int melBins,
                    std::vector<float>* keep = nullptr, std::size_t keepLimit = 0);
// Reads the stream's source to its end; without `discard` the stream keeps every frame it
// computed, so that a short recording's frames are computed once for the scan and the windows.
AudioScan scanAudio(LogMelStream& stream, bool discard);

} // namespace tolvane::speech
