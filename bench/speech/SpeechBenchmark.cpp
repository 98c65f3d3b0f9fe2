// Speed and memory of the on-device recognizer for one model, at 1 and 2 threads:
//   speech_benchmark MODEL CLIP_5S CLIP_30S
// Prints mel time, encoder time per 30 s window, decoder time per token, whole transcription
// times of the two clips, model load time and the process's peak memory.
#include "speech/AudioDecoder.h"
#include "speech/Decoder.h"
#include "speech/Encoder.h"
#include "speech/MelSpectrogram.h"
#include "speech/SpeechError.h"
#include "speech/ThreadPool.h"
#include "speech/Transcriber.h"
#include "speech/WhisperModel.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

using namespace tolvane::speech;
using Clock = std::chrono::steady_clock;

namespace {

double secondsOf(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds the process spent (all threads): on a shared machine this shows the work done
// even when other processes take the cores away.
double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string statusField(const char* name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name, 0) == 0)
            return line.substr(std::string(name).size());
    return "?";
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five;
    file >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: speech_benchmark MODEL CLIP_5S CLIP_30S\n");
        return 2;
    }
    try {
        std::printf("model %s\nload average at start: %s\n", argv[1], loadAverage().c_str());
        std::fflush(stdout);
        // Peak memory of what a user runs (load, then transcribe the 30 s clip with 2 threads),
        // measured in a child process before this one allocates anything else.
        if (const pid_t child = ::fork(); child == 0) {
            const auto model = WhisperModel::load(std::string(argv[1]));
            DecodingOptions options;
            Transcriber transcriber(model, options);
            transcriber.transcribe(decodeAudioFile(argv[3]));
            std::printf("peak memory, load + transcription of the 30 s clip (2 threads):%s (goal: twice the file + 150 MB)\n",
                        statusField("VmHWM:").c_str());
            std::fflush(stdout);
            std::_Exit(0);
        } else if (child > 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        std::shared_ptr<const WhisperModel> model;
        const double load = secondsOf([&] { model = WhisperModel::load(std::string(argv[1])); });
        std::printf("model load: %.3f s (%s weights, %.1f MB in memory)\n", load, model->weightTypeName().c_str(),
                    static_cast<double>(model->memoryBytes()) / 1e6);
        const auto clip5 = decodeAudioFile(argv[2]);
        const auto clip30 = decodeAudioFile(argv[3]);
        std::printf("clips: %.1f s and %.1f s\n", clip5.size() / 16000.0, clip30.size() / 16000.0);
        const auto& h = model->hyperparameters();

        for (int threads : {1, 2}) {
            std::printf("\n== %d thread%s ==\n", threads, threads > 1 ? "s" : "");
            ThreadPool pool(threads);
            Encoder encoder(*model, pool);
            Decoder decoder(*model, pool);

            std::vector<double> mel;
            LogMel spectrum;
            for (int i = 0; i < 5; ++i)
                mel.push_back(secondsOf([&] { spectrum = logMelSpectrogram(clip30, model->melFilters(), h.melBins, windowSamples); }));
            std::printf("mel spectrogram of the 30 s clip: %.1f ms\n", median(mel) * 1e3);

            const auto window = melWindow(spectrum, 0);
            encoder.encode(window); // first use allocates the buffers
            std::vector<double> encode;
            const double cpuBefore = cpuSeconds();
            for (int i = 0; i < 3; ++i)
                encode.push_back(secondsOf([&] { encoder.encode(window); }));
            const double encodeCpu = (cpuSeconds() - cpuBefore) / 3;
            const auto& encoded = encoder.encode(window);
            const double crossKv = secondsOf([&] { decoder.setAudio(encoded); });
            std::printf("encoder, one 30 s window: %.0f ms (median of 3; %.0f ms CPU); cross-attention keys/values: %.0f ms\n",
                        median(encode) * 1e3, encodeCpu * 1e3, crossKv * 1e3);

            // Decoder: a 4-token prompt, then 100 single tokens (the most likely text token each time).
            const auto& v = model->vocabulary();
            std::vector<double> perToken;
            const double decodeCpuBefore = cpuSeconds();
            for (int run = 0; run < 3; ++run) {
                decoder.reset();
                std::vector<std::vector<float>> logits;
                const std::vector<Token> prompt{v.startOfTranscript(), *v.languageToken("en"), v.transcribe(), v.noTimestamps()};
                const int last = 3;
                decoder.forward(prompt, std::span(&last, 1), logits);
                const int steps = 100;
                const double total = secondsOf([&] {
                    for (int i = 0; i < steps; ++i) {
                        const auto& l = logits[0];
                        const Token next = static_cast<Token>(std::max_element(l.begin(), l.begin() + v.endOfText()) - l.begin());
                        const int row = 0;
                        decoder.forward(std::span(&next, 1), std::span(&row, 1), logits);
                    }
                });
                perToken.push_back(total / steps);
            }
            std::printf("decoder per token (incl. logits): %.2f ms (median of 3 runs of 100 tokens; %.2f ms CPU)\n",
                        median(perToken) * 1e3, (cpuSeconds() - decodeCpuBefore) / 300 * 1e3);

            DecodingOptions options;
            options.threads = threads;
            options.language = "en";
            Transcriber transcriber(model, options);
            for (const auto* clip : {&clip5, &clip30}) {
                TranscriptionResult result;
                const double t = secondsOf([&] { result = transcriber.transcribe(*clip); });
                std::size_t tokens = 0;
                for (const auto& s : result.segments)
                    tokens += s.tokens.size();
                std::printf("transcription of the %.0f s clip: %.2f s (%zu tokens, %zu window attempts) \"%.60s...\"\n",
                            clip->size() / 16000.0, t, tokens, result.windows.empty() ? 0 : result.windows[0].attempts.size(),
                            result.text.c_str());
            }
        }
        std::printf("\nload average at end: %s\n", loadAverage().c_str());
    } catch (const SpeechError& error) {
        std::fprintf(stderr, "speech_benchmark: %s\n", error.what());
        return 1;
    }
    return 0;
}
