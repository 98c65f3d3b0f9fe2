#include "TestModelWriter.h"
#include "support/WavFile.h"
#include "speech/AudioDecoder.h"
#include "speech/MelSpectrogram.h"
#include "speech/SpeechError.h"
#include "speech/VoiceActivity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

using namespace tolvane::speech;

namespace {

std::vector<float> tone(double frequency, double amplitude, int count)
{
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n)
        samples[static_cast<std::size_t>(n)] = static_cast<float>(amplitude * std::cos(2 * M_PI * frequency * n / sampleRate));
    return samples;
}

// Zero crossings per second over the middle of a signal.
double frequencyOf(const std::vector<float>& samples)
{
    const std::size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
    int crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0))
            ++crossings;
    return crossings / 2.0 / (static_cast<double>(end - begin) / sampleRate);
}

} // namespace

// A cosine at the centre of FFT bin k seen through the periodic Hann window has, analytically,
// |X[k]| = A N / 4 and |X[k +- 1]| = A N / 8 and nothing elsewhere; the expected log-mel values
// follow from the filter bank alone.
TEST(MelSpectrogram, pureToneMatchesTheAnalyticSpectrum)
{
    const int melBins = 80;
    const auto filters = testmodel::melFilterBank(melBins);
    for (int k : {25, 60, 150}) {
        SCOPED_TRACE(k);
        const double amplitude = 0.5;
        const auto samples = tone(k * 40.0, amplitude, sampleRate); // 1 s
        const LogMel mel = logMelSpectrogram(samples, filters, melBins, windowSamples);
        ASSERT_EQ(mel.frames, (sampleRate + windowSamples) / hopLength);

        const double centre = amplitude * fftSize / 4, side = amplitude * fftSize / 8;
        std::vector<double> expected(melBins);
        double maximum = -1e9;
        for (int m = 0; m < melBins; ++m) {
            const float* f = filters.data() + static_cast<std::size_t>(m) * 201;
            const double energy = f[k - 1] * side * side + f[k] * centre * centre + f[k + 1] * side * side;
            expected[m] = std::log10(std::max(energy, 1e-10));
            maximum = std::max(maximum, expected[m]);
        }
        for (auto& v : expected)
            v = (std::max(v, maximum - 8.0) + 4.0) / 4.0;
        for (int frame : {10, 50, 90})
            for (int m = 0; m < melBins; ++m)
                ASSERT_NEAR(mel.at(m, frame), expected[m], 2e-3) << "mel " << m << " frame " << frame;
        // The padding after the tone sits at the floor, 8 below the peak.
        EXPECT_NEAR(mel.at(10, mel.frames - 5), (maximum - 8.0 + 4.0) / 4.0, 1e-4);
    }
}

TEST(MelSpectrogram, silenceAndWindowsAreFlat)
{
    const auto filters = testmodel::melFilterBank(80);
    const std::vector<float> silence(16000, 0.0f);
    const LogMel mel = logMelSpectrogram(silence, filters, 80, windowSamples);
    for (float v : mel.values)
        ASSERT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);

    // A window that runs past the end is zero-filled, as Whisper pads the mel window.
    const auto window = melWindow(mel, mel.frames - 100);
    ASSERT_EQ(window.size(), 80u * windowFrames);
    EXPECT_FLOAT_EQ(window[99], -1.5f);
    EXPECT_FLOAT_EQ(window[100], 0.0f);
}

TEST(AudioDecoder, decodesCommonFormatsTo16kMono)
{
    const auto dir = std::filesystem::temp_directory_path() / ("tolvane-audio-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const char* extension : {"wav", "m4a", "mp3"}) {
        SCOPED_TRACE(extension);
        const auto path = (dir / (std::string("tone.") + extension)).string();
        const std::string command = "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=2 -ar 44100 -ac 2 " + path;
        ASSERT_EQ(std::system(command.c_str()), 0);
        const auto samples = decodeAudioFile(path);
        EXPECT_NEAR(static_cast<double>(samples.size()), 32000.0, 1200.0); // codecs add priming samples
        EXPECT_NEAR(frequencyOf(samples), 440.0, 3.0);
    }
    std::filesystem::remove_all(dir);
}

TEST(AudioDecoder, reportsMissingAndUndecodableFiles)
{
    try {
        decodeAudioFile("/nonexistent/recording.m4a");
        FAIL();
    } catch (const SpeechError& error) {
        EXPECT_EQ(error.kind(), SpeechError::Kind::fileNotFound);
    }
    const auto path = std::filesystem::temp_directory_path() / ("tolvane-garbage-" + std::to_string(::getpid()) + ".m4a");
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fputs("this is not audio at all", file);
        std::fclose(file);
    }
    try {
        decodeAudioFile(path.string());
        FAIL();
    } catch (const SpeechError& error) {
        EXPECT_EQ(error.kind(), SpeechError::Kind::audioDecodeFailed);
        EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos);
    }
    std::filesystem::remove(path);
}

// The streamed spectrogram gives exactly the numbers of the whole one, for lengths around the
// chunk edges and windows anywhere, while frames behind the windows are dropped.
TEST(MelSpectrogram, streamedWindowsEqualTheWholeSpectrogram)
{
    const auto filters = testmodel::melFilterBank(80);
    for (std::size_t length : {std::size_t{150}, std::size_t{16000}, std::size_t{512 * 160 - 300}, std::size_t{65 * 16000 + 77}}) {
        SCOPED_TRACE(length);
        std::vector<float> samples(length);
        uint32_t state = static_cast<uint32_t>(length);
        for (std::size_t i = 0; i < length; ++i) {
            state = state * 1664525u + 1013904223u;
            const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * static_cast<double>(i) / sampleRate);
            samples[i] = static_cast<float>(envelope * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f));
        }
        const LogMel whole = logMelSpectrogram(samples, filters, 80, windowSamples);
        SpanSampleSource first(samples);
        const AudioScan scan = scanAudio(first, filters, 80);
        EXPECT_EQ(scan.samples, length);

        SpanSampleSource source(samples);
        LogMelStream stream(source, filters, 80);
        const int content = static_cast<int>(length / hopLength);
        EXPECT_EQ(stream.window(0, windowFrames, scan.maximum), melWindow(whole, 0)); // padding included
        for (int seek = 0; seek < content; seek += 2345) {
            stream.discardBefore(seek);
            const int frames = std::min(windowFrames, content - seek);
            ASSERT_EQ(stream.window(seek, frames, scan.maximum), melWindow(whole, seek, frames)) << "seek " << seek;
        }
    }
}

namespace {

long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A WAV header claiming `rate` Hz in front of `bytes` of 16-bit mono samples.
void writeWav(const std::string& path, uint32_t rate, std::size_t bytes)
{
    std::string data;
    for (std::size_t i = 0; i < bytes / 2; ++i) {
        const auto sample = static_cast<uint16_t>((i * 7919) & 0x3fff);
        data.append(reinterpret_cast<const char*>(&sample), 2);
    }
    std::ofstream(path, std::ios::binary) << tolvane::test::pcmWav(rate, 1, data);
}

} // namespace

// A 200 KB file that claims 1 Hz becomes days of 16 kHz audio; it is read in pieces without the
// memory ever growing with it, and a file with a header but no samples reads as empty.
TEST(AudioDecoder, readsInBoundedPieces)
{
    const auto dir = std::filesystem::temp_directory_path() / ("tolvane-pieces-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string slow = (dir / "slow.wav").string();
    writeWav(slow, 1, 200 * 1024);
    AudioFileReader reader(slow);
    std::vector<float> piece(65536);
    const long before = peakKilobytes();
    std::size_t total = 0;
    while (total < 50'000'000) { // 52 minutes of the claimed 28 hours
        const std::size_t n = reader.read(piece);
        ASSERT_GT(n, 0u);
        total += n;
    }
    EXPECT_LT(peakKilobytes() - before, 30 * 1024) << "kB of peak growth";

    // With a limit, the whole-file decoder stops just past it instead of holding days of audio.
    const std::size_t limit = 60 * sampleRate;
    const std::vector<float> limited = decodeAudioFile(slow, limit);
    EXPECT_GT(limited.size(), limit);
    EXPECT_LE(limited.size(), limit + 65536);

    const std::string empty = (dir / "empty.wav").string();
    writeWav(empty, 16000, 0);
    AudioFileReader nothing(empty);
    EXPECT_EQ(nothing.read(piece), 0u);
    std::filesystem::remove_all(dir);
}

namespace {

// Noise bursts like syllables (150 ms on, 100 ms off) at `amplitude`, after `lead` seconds of silence.
std::vector<float> syllables(double lead, double seconds, double amplitude)
{
    std::vector<float> out(static_cast<std::size_t>((lead + seconds) * sampleRate), 0.0f);
    uint32_t state = 99;
    for (std::size_t i = static_cast<std::size_t>(lead * sampleRate); i < out.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const bool on = (i % 4000) < 2400;
        out[i] = on ? static_cast<float>(amplitude * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f)) : 0.0f;
    }
    return out;
}

} // namespace

TEST(VoiceActivity, findsWhereLoudChangingSoundBegins)
{
    const auto filters = testmodel::melFilterBank(80);
    std::vector<float> steadyNoise(5 * sampleRate);
    uint32_t state = 5;
    for (auto& s : steadyNoise) {
        state = state * 1664525u + 1013904223u;
        s = 0.1f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f); // about -30 dBFS, but steady
    }
    const struct {
        const char* name;
        std::vector<float> samples;
        std::optional<int> firstFrame;
    } cases[] = {
        {"silence", std::vector<float>(5 * sampleRate, 0.0f), std::nullopt},
        {"steady noise", steadyNoise, std::nullopt},
        {"steady tone", tone(440, 0.3, 5 * sampleRate), std::nullopt},
        {"syllables too quiet to be speech", syllables(0, 3, 0.002), std::nullopt},
        {"syllables after 2 s of silence", syllables(2, 3, 0.3), 200},
    };
    const VoiceActivityGate gate;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpanSampleSource source(c.samples);
        LogMelStream stream(source, filters, 80);
        const auto first = gate.firstVoicedFrame(stream, 0, static_cast<int>(c.samples.size() / hopLength));
        ASSERT_EQ(first.has_value(), c.firstFrame.has_value());
        if (first) {
            EXPECT_NEAR(*first, *c.firstFrame, 2);
        }
    }
}
