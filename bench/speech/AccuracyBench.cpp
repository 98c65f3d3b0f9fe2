// "Faster" against "More accurate" on the project's sentences: word error rate and time per clip
// of greedy decoding and beam search with five beams, with and without the "Words and names"
// vocabulary, for each trained model given (default: tiny, tiny-q5_1 and base-q5_1 where the
// tests find their models).
//   bench/speech/run-accuracy-bench.sh [MODEL...]
// The sentences are the held-out ones of the real-speech tests (English, Spanish, German and
// French, language given) and the English sentences with names. Each clip is decoded with the
// options the on-device engine gives a dictation with those settings, on 2 threads; all
// configurations of a model run in one process, alternating clip by clip, so that their times
// compare. The load average before and after each model shows what else the machine did.
#include "SpeechTestSupport.h"
#include "speech/Transcriber.h"
#include "speech/WhisperModel.h"
#include "support/TestModels.h"
#include "transcription/OnDeviceTranscriptionEngine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tolvane::speech;

namespace {

struct Clip {
    std::string text;
    std::string language;
    std::vector<float> samples;
};

struct Tally {
    int errors = 0;
    int words = 0;
    int names = 0;
    int namesRight = 0;
    double seconds = 0;
    double cpuSeconds = 0; // of both threads: less swayed than wall time by other work on the machine
    int clips = 0;
};

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    file >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f, %.2f, %.2f", one, five, fifteen);
    return text;
}

bool holdsWord(const std::vector<std::string>& words, const char* name)
{
    const auto wanted = test::normalizedWords(name).front();
    return std::find(words.begin(), words.end(), wanted) != words.end();
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> models;
    for (int i = 1; i < argc; ++i)
        models.emplace_back(argv[i]);
    if (models.empty())
        for (const char* file : {"ggml-tiny.bin", "ggml-tiny-q5_1.bin", "ggml-base-q5_1.bin"})
            if (std::string path = tolvane::test::findModel({file}); !path.empty())
                models.push_back(path);
    if (models.empty()) {
        std::fprintf(stderr, "%s\n", tolvane::test::howToGetModels().c_str());
        return 1;
    }
    constexpr int threads = 2;

    const auto directory = std::filesystem::temp_directory_path() / ("tolvane-accuracy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    std::vector<Clip> clips;
    const auto& heldOut = test::heldOutSentences();
    const auto spoken = test::speakHeldOutSentences(directory.string());
    for (std::size_t i = 0; i < heldOut.size(); ++i)
        clips.push_back({heldOut[i].text, heldOut[i].language, spoken[i]});
    for (const auto& sentence : test::namesSentences())
        clips.push_back({sentence.text, "en", test::speak("en-us", sentence.text, directory.string())});
    std::filesystem::remove_all(directory);
    for (const Clip& clip : clips)
        if (clip.samples.empty()) {
            std::fprintf(stderr, "espeak-ng or sox failed\n");
            return 1;
        }

    std::printf("%zu clips (%zu held-out sentences in 4 languages, %zu English ones with names), %d threads, "
                "%u processors\n",
                clips.size(), heldOut.size(), test::namesSentences().size(), threads, std::thread::hardware_concurrency());
    std::printf("| model | decoding | vocabulary | word errors | names right | time per clip | CPU per clip |\n"
                "|---|---|---|---|---|---|---|\n");
    for (const std::string& path : models) {
        const std::string loadBefore = loadAverage();
        const auto model = WhisperModel::load(path);
        struct Configuration {
            const char* decoding;
            int beamSize;
            bool vocabulary;
        };
        const Configuration configurations[] = {
            {"greedy (Faster)", 1, false}, {"greedy (Faster)", 1, true},
            {"beam 5 (More accurate)", 5, false}, {"beam 5 (More accurate)", 5, true}};
        std::vector<Tally> tallies(std::size(configurations));
        for (const Clip& clip : clips) {
            for (std::size_t c = 0; c < std::size(configurations); ++c) {
                tolvane::TranscriptionHints hints;
                hints.moreAccurate = configurations[c].beamSize > 1;
                if (configurations[c].vocabulary)
                    hints.vocabulary = QString::fromUtf8(test::namesVocabulary);
                const DecodingOptions options = tolvane::OnDeviceTranscriptionEngine::decodingOptions(
                    QString::fromStdString(clip.language), threads, hints);
                if (options.beamSize != configurations[c].beamSize) {
                    std::fprintf(stderr, "the engine decodes \"%s\" with %d beams\n", configurations[c].decoding,
                                 options.beamSize);
                    return 1;
                }
                Transcriber transcriber(model, options);
                const auto start = std::chrono::steady_clock::now();
                const double cpuStart = processCpuSeconds();
                const auto result = transcriber.transcribe(clip.samples);
                Tally& tally = tallies[c];
                tally.cpuSeconds += processCpuSeconds() - cpuStart;
                tally.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                ++tally.clips;
                const auto reference = test::normalizedWords(clip.text);
                const auto heard = test::normalizedWords(result.text);
                tally.errors += test::wordErrors(reference, heard);
                tally.words += static_cast<int>(reference.size());
                for (const auto& sentence : test::namesSentences())
                    if (clip.text == sentence.text)
                        for (const char* name : sentence.names) {
                            ++tally.names;
                            tally.namesRight += holdsWord(heard, name) ? 1 : 0;
                        }
            }
        }
        const std::string name = std::filesystem::path(path).filename().string();
        for (std::size_t c = 0; c < std::size(configurations); ++c) {
            const Tally& t = tallies[c];
            std::printf("| %s | %s | %s | %.1f %% (%d of %d) | %d of %d | %.2f s | %.2f s |\n", name.c_str(),
                        configurations[c].decoding, configurations[c].vocabulary ? "names list" : "none",
                        100.0 * t.errors / t.words, t.errors, t.words, t.namesRight, t.names, t.seconds / t.clips,
                        t.cpuSeconds / t.clips);
        }
        std::printf("| (load average before %s, after %s) | | | | | | |\n", loadBefore.c_str(), loadAverage().c_str());
        std::fflush(stdout);
    }
    return 0;
}
