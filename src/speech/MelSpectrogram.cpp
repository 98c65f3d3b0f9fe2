#include "speech/MelSpectrogram.h"

#include "speech/Blas.h"

#include <algorithm>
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
        blas::sgemm(false, count, 2 * bins, fftSize, 1.0f, frames.data(), fftSize, basis.data(), 2 * bins, 0.0f, spectrum.data(),
                    2 * bins);
        for (int f = 0; f < count; ++f)
            for (int k = 0; k < bins; ++k) {
                const float re = spectrum[static_cast<std::size_t>(f) * 2 * bins + k];
                const float im = spectrum[static_cast<std::size_t>(f) * 2 * bins + bins + k];
                power[static_cast<std::size_t>(f) * bins + k] = re * re + im * im;
            }
        blas::sgemm(true, count, melBins, bins, 1.0f, power.data(), bins, filters.data(), bins, 0.0f, melChunk.data(), melBins);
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

namespace tolvane::speech {

namespace {
constexpr std::size_t headSamples = fftSize;
constexpr float silentLevel = -120.0f;
} // namespace

LogMelStream::LogMelStream(SampleSource& source, std::span<const float> filters, int melBins)
    : m_source(source), m_filters(filters), m_melBins(melBins)
{
}

void LogMelStream::readUntil(std::size_t sampleEnd)
{
    while (!m_ended && m_sampleEnd < sampleEnd) {
        const std::size_t want = std::max<std::size_t>(sampleEnd - m_sampleEnd, 16384);
        const std::size_t offset = m_samples.size();
        m_samples.resize(offset + want);
        const std::size_t n = m_source.read(std::span(m_samples).subspan(offset));
        m_samples.resize(offset + n);
        for (std::size_t i = 0; i < n && m_sampleEnd + i < headSamples; ++i)
            m_head.push_back(m_samples[offset + i]);
        m_sampleEnd += n;
        if (n == 0)
            m_ended = true;
    }
}

float LogMelStream::sampleAt(long i) const
{
    if (i < 0) {
        // The centred first frames reflect the start of the audio.
        const auto r = static_cast<std::size_t>(-i);
        return r < m_head.size() ? m_head[r] : 0.0f;
    }
    const auto index = static_cast<std::size_t>(i);
    if (index >= m_sampleEnd)
        return 0.0f;
    return m_samples[index - m_sampleBase];
}

bool LogMelStream::pastEnd(int f)
{
    readUntil(static_cast<std::size_t>(f) * hopLength + 1);
    return m_ended && static_cast<std::size_t>(f) * hopLength >= m_sampleEnd;
}

void LogMelStream::computeChunk(int chunk)
{
    // Chunks are aligned as in logMelSpectrogram, so both give the same numbers.
    const int first = chunk * chunkFrames;
    readUntil(static_cast<std::size_t>(first + chunkFrames) * hopLength + fftSize);
    int count = chunkFrames;
    if (m_ended) {
        const int audibleFrames = static_cast<int>((m_sampleEnd + fftSize) / hopLength + 2);
        count = std::clamp(audibleFrames - first, 0, chunkFrames);
    }
    const std::size_t base = static_cast<std::size_t>(first - m_firstFrame);
    m_frames.resize((base + chunkFrames) * m_melBins, std::log10(1e-10f));
    m_levels.resize(base + chunkFrames, silentLevel);
    if (count > 0) {
        const auto& basis = dftBasis();
        std::vector<float> frames(static_cast<std::size_t>(count) * fftSize);
        std::vector<float> spectrum(static_cast<std::size_t>(count) * 2 * bins);
        std::vector<float> power(static_cast<std::size_t>(count) * bins);
        std::vector<float> mel(static_cast<std::size_t>(count) * m_melBins);
        for (int f = 0; f < count; ++f) {
            const long start = static_cast<long>(first + f) * hopLength - fftSize / 2;
            float* frame = frames.data() + static_cast<std::size_t>(f) * fftSize;
            for (int n = 0; n < fftSize; ++n)
                frame[n] = sampleAt(start + n);
            double energy = 0;
            for (int n = 0; n < hopLength; ++n) {
                const double x = sampleAt(static_cast<long>(first + f) * hopLength + n);
                energy += x * x;
            }
            const double rms = std::sqrt(energy / hopLength);
            m_levels[base + static_cast<std::size_t>(f)] = rms > 1e-6 ? static_cast<float>(20 * std::log10(rms)) : silentLevel;
        }
        blas::sgemm(false, count, 2 * bins, fftSize, 1.0f, frames.data(), fftSize, basis.data(), 2 * bins, 0.0f, spectrum.data(),
                    2 * bins);
        for (int f = 0; f < count; ++f)
            for (int k = 0; k < bins; ++k) {
                const float re = spectrum[static_cast<std::size_t>(f) * 2 * bins + k];
                const float im = spectrum[static_cast<std::size_t>(f) * 2 * bins + bins + k];
                power[static_cast<std::size_t>(f) * bins + k] = re * re + im * im;
            }
        blas::sgemm(true, count, m_melBins, bins, 1.0f, power.data(), bins, m_filters.data(), bins, 0.0f, mel.data(), m_melBins);
        for (std::size_t i = 0; i < mel.size(); ++i)
            m_frames[base * m_melBins + i] = std::log10(std::max(mel[i], 1e-10f));
    }
    m_computedEnd = first + chunkFrames;
}

const float* LogMelStream::frame(int f)
{
    while (f >= m_computedEnd)
        computeChunk(m_computedEnd / chunkFrames);
    return m_frames.data() + static_cast<std::size_t>(f - m_firstFrame) * m_melBins;
}

float LogMelStream::level(int f)
{
    frame(f);
    return m_levels[static_cast<std::size_t>(f - m_firstFrame)];
}

void LogMelStream::discardBefore(int f)
{
    // Whole chunks only, so that the held frames stay aligned with the chunks.
    const int keepFrom = std::min(f, m_computedEnd) / chunkFrames * chunkFrames;
    if (keepFrom > m_firstFrame) {
        const auto drop = static_cast<std::size_t>(keepFrom - m_firstFrame);
        m_frames.erase(m_frames.begin(), m_frames.begin() + static_cast<long>(drop * m_melBins));
        m_levels.erase(m_levels.begin(), m_levels.begin() + static_cast<long>(drop));
        m_firstFrame = keepFrom;
    }
    // Samples are needed from the first sample of the next chunk's first frame on.
    const long needed = static_cast<long>(m_computedEnd) * hopLength - fftSize / 2;
    if (needed > static_cast<long>(m_sampleBase) && static_cast<std::size_t>(needed) <= m_sampleEnd) {
        const auto drop = static_cast<std::size_t>(needed) - m_sampleBase;
        m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<long>(drop));
        m_sampleBase += drop;
    }
}

std::vector<float> LogMelStream::window(int offset, int frames, float maximum)
{
    std::vector<float> out(static_cast<std::size_t>(m_melBins) * windowFrames, 0.0f);
    const float floor = maximum - 8.0f;
    const int count = std::clamp(frames, 0, windowFrames);
    for (int t = 0; t < count; ++t) {
        const float* values = frame(offset + t);
        for (int m = 0; m < m_melBins; ++m)
            out[static_cast<std::size_t>(m) * windowFrames + t] = (std::max(values[m], floor) + 4.0f) / 4.0f;
    }
    return out;
}

AudioScan scanAudio(SampleSource& source, std::span<const float> filters, int melBins, std::vector<float>* keep,
                    std::size_t keepLimit)
{
    // Tees the samples into `keep` while they fit.
    class Tee : public SampleSource {
    public:
        Tee(SampleSource& inner, std::vector<float>* keep, std::size_t limit) : m_inner(inner), m_keep(keep), m_limit(limit) {}
        std::size_t read(std::span<float> out) override
        {
            const std::size_t n = m_inner.read(out);
            if (m_keep && !m_overflow) {
                if (m_keep->size() + n > m_limit) {
                    m_overflow = true;
                    std::vector<float>().swap(*m_keep);
                } else {
                    m_keep->insert(m_keep->end(), out.begin(), out.begin() + static_cast<long>(n));
                }
            }
            return n;
        }

    private:
        SampleSource& m_inner;
        std::vector<float>* m_keep;
        std::size_t m_limit;
        bool m_overflow = false;
    };
    if (keep)
        keep->clear();
    Tee tee(source, keep, keepLimit);
    LogMelStream stream(tee, filters, melBins);
    return scanAudio(stream, true);
}

AudioScan scanAudio(LogMelStream& stream, bool discard)
{
    const int melBins = stream.melBins();
    AudioScan scan;
    // Frames up to two past the end of the audio still see some of it (as in logMelSpectrogram).
    auto audible = [&](int f) {
        return !stream.pastEnd(f) || static_cast<std::size_t>(f) < (stream.totalSamples() + fftSize) / hopLength + 2;
    };
    for (int f = 0; audible(f); ++f) {
        const float* values = stream.frame(f);
        for (int m = 0; m < melBins; ++m)
            scan.maximum = std::max(scan.maximum, values[m]);
        if (discard && f % chunkFrames == chunkFrames - 1)
            stream.discardBefore(f + 1);
    }
    scan.samples = stream.totalSamples();
    return scan;
}

} // namespace tolvane::speech
