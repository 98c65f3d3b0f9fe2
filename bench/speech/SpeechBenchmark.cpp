// Speed and memory of the on-device recognizer.
//   speech_benchmark MODEL CLIP [THREADS]
//       in this process: model load, encoder per 30 s window, decoder per token, and whole
//       transcriptions of CLIP (greedy and beam 5) with the model loaded
//   speech_benchmark --process RUNS COMMAND [ARGS...]
//       runs COMMAND RUNS times and prints the median wall time and the largest peak resident
//       memory of the whole process (its own figures, libraries and all)
// Medians hide the other processes of a shared machine only partly: CPU times are printed next
// to wall times, and figures should be compared within one run.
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
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tolvane::speech;
using Clock = std::chrono::steady_clock;

namespace {

struct Timing {
    double wall = 0;
    double cpu = 0;
};

// CPU seconds of the whole process (all threads): on a shared machine this shows the work done
// even when other processes take the cores away.
double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Timing measure(const std::function<void()>& work)
{
    const double cpu = cpuSeconds();
    const auto start = Clock::now();
    work();
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpu};
}

Timing median(std::vector<Timing> values)
{
    std::sort(values.begin(), values.end(), [](const Timing& a, const Timing& b) { return a.wall < b.wall; });
    return values[values.size() / 2];
}

Timing repeat(int runs, const std::function<void()>& work)
{
    std::vector<Timing> timings;
    for (int i = 0; i < runs; ++i)
        timings.push_back(measure(work));
    return median(timings);
}

int runProcess(int runs, char** command)
{
    std::vector<Timing> timings;
    long peakKb = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const pid_t child = ::fork();
        if (child < 0)
            return 1;
        if (child == 0) {
            // Its output (the transcript) is not ours to print: stdout carries the figures.
            if (const int null = ::open("/dev/null", O_WRONLY); null >= 0)
                ::dup2(null, STDOUT_FILENO);
            ::execvp(command[0], command);
            std::perror(command[0]);
            std::_Exit(127);
        }
        int status = 0;
        rusage usage{};
        if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "speech_benchmark: %s failed\n", command[0]);
            return 1;
        }
        const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        timings.push_back({std::chrono::duration<double>(Clock::now() - start).count(), cpu});
        peakKb = std::max(peakKb, usage.ru_maxrss);
    }
    const Timing m = median(timings);
    std::printf("%.3f %.3f %ld\n", m.wall, m.cpu, peakKb); // read by run-speech-bench.sh
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::string(argv[1]) == "--process")
        return runProcess(std::max(1, std::atoi(argv[2])), argv + 3);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: speech_benchmark MODEL CLIP [THREADS]\n       speech_benchmark --process RUNS COMMAND [ARGS...]\n");
        return 2;
    }
    const int threads = argc == 4 ? std::max(1, std::atoi(argv[3])) : 2;
    try {
        std::shared_ptr<const WhisperModel> model;
        const Timing load = repeat(5, [&] { model = WhisperModel::load(std::string(argv[1])); });
        std::printf("  model load:                 %7.3f s   (CPU %.3f s; median of 5)\n", load.wall, load.cpu);
        const auto clip = decodeAudioFile(argv[2]);
        const auto& h = model->hyperparameters();

        ThreadPool pool(threads);
        Encoder encoder(*model, pool);
        Decoder decoder(*model, pool);
        const auto spectrum = logMelSpectrogram(clip, model->melFilters(), h.melBins, windowSamples);
        const auto window = melWindow(spectrum, 0);
        encoder.encode(window); // the first use maps the work area and faults the weights in
        const Timing encode = repeat(3, [&] { encoder.encode(window); });
        const auto& encoded = encoder.encode(window);
        const Timing crossKv = measure([&] { decoder.setAudio(encoded); });
        std::printf("  encoder, one 30 s window:   %7.3f s   (CPU %.3f s; median of 3); cross-attention keys/values %.3f s\n",
                    encode.wall, encode.cpu, crossKv.wall);

        // A 4-token prompt, then 100 single tokens (the most likely text token each time).
        const auto& v = model->vocabulary();
        const Timing decode = repeat(3, [&] {
            decoder.reset();
            std::vector<std::vector<float>> logits;
            const std::vector<Token> prompt{v.startOfTranscript(), *v.languageToken("en"), v.transcribe(), v.noTimestamps()};
            const int last = 3;
            decoder.forward(prompt, std::span(&last, 1), logits);
            for (int i = 0; i < 100; ++i) {
                const auto& l = logits[0];
                const Token next = static_cast<Token>(std::max_element(l.begin(), l.begin() + v.endOfText()) - l.begin());
                const int row = 0;
                decoder.forward(std::span(&next, 1), std::span(&row, 1), logits);
            }
        });
        std::printf("  decoder per token:          %7.2f ms  (CPU %.2f ms; logits included; median of 3 runs of 100 tokens)\n",
                    decode.wall * 10, decode.cpu * 10);

        for (int beams : {1, 5}) {
            DecodingOptions options;
            options.threads = threads;
            options.language = "en";
            options.beamSize = beams;
            Transcriber transcriber(model, options);
            transcriber.transcribe(clip); // warm
            TranscriptionResult result;
            const Timing whole = repeat(3, [&] { result = transcriber.transcribe(clip); });
            std::printf("  clip, model loaded, %-7s %7.3f s   (CPU %.3f s; median of 3) \"%s\"\n", beams == 1 ? "greedy:" : "beam 5:",
                        whole.wall, whole.cpu, result.text.c_str());
        }
    } catch (const SpeechError& error) {
        std::fprintf(stderr, "speech_benchmark: %s\n", error.what());
        return 1;
    }
    return 0;
}
