// Recording latency and cost, measured against a real sound server.
//
//   ./scripts/with-test-session.sh build/bench/audio/audio_recording_bench [runs] [seconds]
//
// For each run it records `seconds` (default 10) of speech played into the test session's
// virtual microphone and prints: the time from startRecording to the first captured buffer,
// the time from stopRecording to the returned result, and the process CPU time spent per
// second of audio while recording (capture, metering, encoding, file writes; the thread
// feeding the virtual microphone is left out). It then encodes the
// same audio offline to show the encoder's own share.

#include "audio/AudioRecordingService.h"
#include "core/PreferencesStore.h"
#include "platform/AacFileWriter.h"
#include "support/MicrophoneFeeder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <span>
#include <map>
#include <vector>

#include <unistd.h>

using namespace tolvane;

namespace {

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs the event loop idle, as the application does between key presses.
void spinFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(std::max(0, milliseconds), &loop, &QEventLoop::quit);
    loop.exec();
}

QCoro::Task<bool> startCatching(AudioRecordingService& service)
{
    try {
        co_await service.startRecording();
        co_return true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "startRecording failed: %s\n", error.what());
        co_return false;
    }
}

// CPU seconds per thread name, from /proc (clock ticks).
std::map<QString, double> threadCpuSeconds()
{
    std::map<QString, double> result;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        const QString name = QString::fromUtf8(line.mid(open + 1, close - open - 1));
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 12)
            result[name] += (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QByteArray speechOfLength(double seconds)
{
    const QByteArray sentence = test::speechPcm(QStringLiteral(
        "The quick brown fox jumps over the lazy dog while the team reviews the quarterly report."));
    QByteArray pcm;
    const qsizetype wanted = qsizetype(seconds * test::micSampleRate) * 2;
    while (!sentence.isEmpty() && pcm.size() < wanted)
        pcm.append(sentence);
    return pcm.left(wanted);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const double seconds = argc > 2 ? std::max(1.0, atof(argv[2])) : 10.0;
    const bool verbose = qEnvironmentVariableIsSet("TOLVANE_BENCH_THREADS"); // per-thread CPU

    test::MicrophoneFeeder mic;
    if (!mic.isOpen()) {
        std::fprintf(stderr, "No virtual microphone: run inside scripts/with-test-session.sh\n");
        return 1;
    }
    const QByteArray speech = speechOfLength(seconds + 0.5);
    if (speech.isEmpty()) {
        std::fprintf(stderr, "espeak-ng and sox are needed\n");
        return 1;
    }

    QTemporaryDir dir;
    PreferencesStore preferences(dir.filePath(QStringLiteral("defaults.json")));
    AudioRecordingService service(preferences);

    std::vector<double> firstBufferMs, stopMs, cpuPercent;
    for (int run = 0; run < runs; ++run) {
        mic.drain();
        // The microphone is already hearing sound when the recording starts, as a real one is.
        mic.play(speech);
        spinFor(150);

        QElapsedTimer clock;
        double firstBuffer = -1;
        const auto connection = QObject::connect(&service, &AudioRecordingService::bufferCaptured, [&] {
            if (firstBuffer < 0)
                firstBuffer = double(clock.nsecsElapsed()) / 1e6;
        });
        const auto threadsBefore = threadCpuSeconds();
        const double cpuBefore = processCpuSeconds();
        clock.start();
        if (!QCoro::waitFor(startCatching(service)))
            return 1;
        spinFor(int(seconds * 1000) - int(clock.elapsed()));

        QElapsedTimer stopClock;
        stopClock.start();
        const auto result = QCoro::waitFor(service.stopRecording());
        const double stopped = double(stopClock.nsecsElapsed()) / 1e6;
        double cpuUsed = processCpuSeconds() - cpuBefore;
        QObject::disconnect(connection);
        mic.waitUntilPlayed();
        cpuUsed -= mic.lastPlayCpuSeconds(); // the microphone's feeder is not part of the recorder
        if (verbose) {
            for (const auto& [name, after] : threadCpuSeconds()) {
                const auto before = threadsBefore.find(name);
                std::printf("  thread %-16s %.3f s\n", qPrintable(name),
                            after - (before == threadsBefore.end() ? 0.0 : before->second));
            }
        }

        if (!result) {
            std::fprintf(stderr, "run %d: the recording was discarded\n", run + 1);
            return 1;
        }
        const double audioSeconds = double(service.capturedFrames()) / test::micSampleRate;
        firstBufferMs.push_back(firstBuffer);
        stopMs.push_back(stopped);
        cpuPercent.push_back(100.0 * cpuUsed / audioSeconds);
        std::printf("run %d: %.2f s recorded, file %lld bytes; first buffer %.1f ms, stop to result %.2f ms, "
                    "CPU %.3f s = %.2f %% of one core\n",
                    run + 1, audioSeconds, QFile(result->fileURL.toLocalFile()).size(), firstBuffer, stopped, cpuUsed,
                    cpuPercent.back());
        service.deleteRecordingFile();
    }

    // The encoder alone, on the same audio.
    const double encodeCpuBefore = processCpuSeconds();
    {
        auto writer = AacFileWriter::create();
        writer->open(dir.filePath(QStringLiteral("offline.m4a")), AacFileFormat{});
        const auto* samples = reinterpret_cast<const std::int16_t*>(speech.constData());
        const std::size_t count = std::size_t(speech.size()) / 2;
        for (std::size_t offset = 0; offset < count; offset += 320)
            writer->write(std::span(samples + offset, std::min<std::size_t>(320, count - offset)));
        writer->finish();
    }
    const double encodePercent = 100.0 * (processCpuSeconds() - encodeCpuBefore) / (double(speech.size()) / 2 / test::micSampleRate);

    std::printf("\nmedian of %d runs of %.0f s:\n", runs, seconds);
    std::printf("  startRecording to first captured buffer: %.1f ms (goal < 100 ms)\n", median(firstBufferMs));
    std::printf("  stopRecording to returned result:        %.2f ms (goal < 30 ms)\n", median(stopMs));
    std::printf("  capture + encoding CPU per audio second: %.2f %% of one core (goal < 2 %%)\n", median(cpuPercent));
    std::printf("  of which the AAC encoder alone:          %.2f %% of one core\n", encodePercent);
    return 0;
}
