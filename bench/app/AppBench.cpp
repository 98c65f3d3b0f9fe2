// Measures the running application on its real path (run inside a test session):
//   scripts/with-test-session.sh build/bench/app/app_bench
// Key release -> text pasted for about 5 s of speech and 0.4 s of quiet with the tiny and the base
// model, with transcription ahead of the release off and on (and on after a 1.5 s pause, when the
// text made ahead is complete at the release); the word error of the on-device engine
// on the held-out sentences from the recorder's samples and from the AAC file; the process's idle
// CPU and resident memory without a model and with base loaded. TOLVANE_BENCH_RUNS sets the runs
// per figure (5).
// TOLVANE_BENCH_TRACE=1 prints the application's log of each run with the time of the release.
// TOLVANE_BENCH_IDLE_SECONDS shortens the 60 s idle measurement; TOLVANE_TEST_MODELS names the
// models folder (default ../shared/models).
#include "core/PreferencesStore.h"
#include "dictation/SpeculativeTranscription.h"
#include "e2e/TolvaneProcess.h"
#include "platform/AacFileWriter.h"
#include "speech/SpeechTestSupport.h"
#include "speech/Transcriber.h"
#include "speech/WhisperModel.h"
#include "transcription/OnDeviceTranscriptionEngine.h"
#include "insertion/ClipboardPeerProcess.h"
#include "platform/XTestKeyboard.h"
#include "support/MicrophoneFeeder.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTime>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// About 5 s when spoken.
const QString speech5s =
    QStringLiteral("Please send the quarterly report to the whole team before the meeting tomorrow at nine.");
constexpr double quietBeforeRelease = 0.4; // seconds
constexpr double longQuietBeforeRelease = 1.5;

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
                                          : QStringLiteral("unknown");
}

QString model(const QString& name)
{
    const QString folder = qEnvironmentVariable("TOLVANE_TEST_MODELS", sharedDir() + QStringLiteral("/models"));
    return QDir(folder).absoluteFilePath(name);
}

// utime + stime of `pid` in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

double rssMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
    return 0;
}

bool startSignedIn(TolvaneProcess& app, bool withModel)
{
    if (!app.start())
        return false;
    if (withModel && !app.waitForLog(QStringLiteral("✅ On-device recognizer ready"), 120s))
        return false;
    if (!app.waitForLog(QStringLiteral("✅ Tolvane ready"), 20s))
        return false;
    // With a service set up the dictation key opens the sign-in page while signed out.
    XTestKeyboard keyboard;
    return app.signIn([&keyboard] {
        keyboard.press("Control_R");
        keyboard.release("Control_R");
    });
}

void idleFigures(const char* label, TolvaneProcess& app, int seconds)
{
    processEventsFor(3s); // start-up work settles
    const double before = cpuSeconds(app.pid());
    processEventsFor(std::chrono::seconds(seconds));
    const double used = cpuSeconds(app.pid()) - before;
    std::printf("%-26s idle CPU %.2f %% over %d s (%.2f s CPU), RSS %.1f MiB\n", label, 100.0 * used / seconds, seconds,
                used, rssMiB(app.pid()));
    std::fflush(stdout);
}

// Release -> pasted, in seconds, for each run; `readyUsed` counts the runs that pasted text made
// before the release.
std::vector<double> releaseToPasted(TolvaneProcess& app, const QByteArray& pcm, int runs, int& readyUsed)
{
    XTestKeyboard keyboard;
    MicrophoneFeeder feeder;
    std::vector<double> figures;
    const bool trace = qEnvironmentVariableIsSet("TOLVANE_BENCH_TRACE");
    for (int i = 0; i < runs; ++i) {
        ClipboardPeerProcess target({QStringLiteral("target")});
        if (!target.waitForLine("READY"))
            break;
        feeder.drain();
        const qsizetype traceStart = app.log().size();
        keyboard.press("Control_R");
        processEventsFor(150ms);
        feeder.play(pcm);
        waitUntil([&] { return !feeder.isPlaying(); }, 30s);
        app.markLog();
        const QString releasedAt = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"));
        keyboard.release("Control_R");
        QElapsedTimer clock;
        clock.start();
        if (!target.waitForLine("TEXT ", 60s)) {
            std::fprintf(stderr, "no text pasted; log:\n%s\n", qPrintable(app.log().right(2000)));
            break;
        }
        figures.push_back(clock.nsecsElapsed() / 1e9);
        readyUsed += app.waitForLog(QStringLiteral("⚡ Using the text transcribed ahead"), 0ms) ? 1 : 0;
        processEventsFor(1500ms); // the clipboard is put back before the next run
        if (trace)
            std::printf("--- released at %s, pasted after %.3f s; the log of the run:\n%s\n",
                        qPrintable(releasedAt), figures.back(), qPrintable(app.log().mid(traceStart)));
    }
    return figures;
}

// Prints the figures and returns their median (0 without any).
double printFigures(const QString& label, std::vector<double> figures)
{
    std::sort(figures.begin(), figures.end());
    std::printf("%-56s", qPrintable(label));
    for (const double f : figures)
        std::printf(" %.3f", f);
    const double median = figures.empty() ? 0 : figures[figures.size() / 2];
    if (!figures.empty())
        std::printf("  (median %.3f s)", median);
    std::printf("\n");
    std::fflush(stdout);
    return median;
}

// Word error of the on-device engine's decoding on the held-out sentences, from the samples as
// the recorder captures them and after the AAC round trip the recording file takes.
void aacVersusPcm(const QString& modelPath)
{
    namespace st = speech::test;
    QTemporaryDir dir;
    const auto audio = st::speakHeldOutSentences(dir.path().toStdString());
    const auto model = speech::WhisperModel::load(modelPath.toStdString());
    int words = 0, pcmErrors = 0, aacErrors = 0, differing = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const st::Sentence& sentence = st::heldOutSentences()[i];
        if (audio[i].empty())
            continue;
        speech::Transcriber transcriber(
            model, OnDeviceTranscriptionEngine::decodingOptions(QString::fromLatin1(sentence.language), 2));
        // The recorder's 16-bit samples, as the recognizer gets them.
        std::vector<std::int16_t> pcm(audio[i].size());
        std::vector<float> samples(audio[i].size());
        for (std::size_t k = 0; k < pcm.size(); ++k) {
            pcm[k] = std::int16_t(std::clamp(std::lround(audio[i][k] * 32768.0f), -32768L, 32767L));
            samples[k] = float(pcm[k]) / 32768.0f;
        }
        const QString file = dir.filePath(QStringLiteral("sentence.m4a"));
        const auto writer = AacFileWriter::create();
        writer->open(file, AacFileFormat{});
        writer->write(pcm);
        writer->finish();
        const auto fromPcm = st::normalizedWords(transcriber.transcribe(samples).text);
        const auto fromAac = st::normalizedWords(transcriber.transcribeFile(file.toStdString()).text);
        const auto reference = st::normalizedWords(sentence.text);
        words += int(reference.size());
        pcmErrors += st::wordErrors(reference, fromPcm);
        aacErrors += st::wordErrors(reference, fromAac);
        differing += fromPcm != fromAac ? 1 : 0;
    }
    std::printf("%-48s PCM %.1f %%, AAC %.1f %% (%d words; %d of %zu sentences differ)\n",
                qPrintable(QFileInfo(modelPath).fileName() + QStringLiteral(", word error on held-out:")),
                100.0 * pcmErrors / std::max(words, 1), 100.0 * aacErrors / std::max(words, 1), words, differing,
                audio.size());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (qEnvironmentVariableIsEmpty("TOLVANE_BUILD_DIR"))
        qputenv("TOLVANE_BUILD_DIR", TOLVANE_BUILD_DIR_DEFAULT);
    const int runs = qEnvironmentVariableIntValue("TOLVANE_BENCH_RUNS") > 0 ? qEnvironmentVariableIntValue("TOLVANE_BENCH_RUNS")
                                                                          : 5;
    const int idleSeconds = qEnvironmentVariableIntValue("TOLVANE_BENCH_IDLE_SECONDS") > 0
                                ? qEnvironmentVariableIntValue("TOLVANE_BENCH_IDLE_SECONDS")
                                : 60;
    QByteArray speech = speechPcm(speech5s);
    if (speech.isEmpty()) {
        std::fputs("app_bench: espeak-ng and sox are needed\n", stderr);
        return 1;
    }
    speech = withoutTrailingQuiet(speech);
    const double speechSeconds = double(speech.size()) / (2.0 * micSampleRate);
    const QByteArray pcm = speech + silencePcm(quietBeforeRelease);
    // With a longer pause the text made ahead is complete at the release: what remains is the stop
    // and the paste.
    const QByteArray pcmLongPause = speech + silencePcm(longQuietBeforeRelease);
    std::printf("Tolvane application benchmark (%ld cores online, load average %s; shared machines give noisy "
                "figures)\n",
                sysconf(_SC_NPROCESSORS_ONLN), qPrintable(loadAverage()));
    std::printf("release -> pasted: %.2f s of speech, %.2f s of quiet, then the release; seconds per run\n",
                speechSeconds, quietBeforeRelease);

    {
        SubstituteServices services;
        TolvaneProcess app(services, QString());
        if (!startSignedIn(app, false)) {
            std::fputs("app_bench: Tolvane did not start\n", stderr);
            return 1;
        }
        idleFigures("no model (cloud engine):", app, idleSeconds);
    }
    for (const QString& name : {QStringLiteral("ggml-tiny-q5_1.bin"), QStringLiteral("ggml-base-q5_1.bin")}) {
        if (!QFile::exists(model(name))) {
            std::printf("%s: not found, skipped\n", qPrintable(name));
            continue;
        }
        double offMedian = 0;
        for (const bool ahead : {false, true}) {
            SubstituteServices services;
            TolvaneProcess app(services, model(name));
            {
                PreferencesStore preferences(app.configDir() + QStringLiteral("/tolvane/defaults.json"));
                preferences.setBool(SpeculativeTranscription::enabledKey, ahead);
                preferences.flush();
            }
            if (!startSignedIn(app, true)) {
                std::fprintf(stderr, "app_bench: Tolvane did not get ready with %s\n", qPrintable(name));
                break;
            }
            const auto measure = [&](const QByteArray& audio, double quiet) {
                int readyUsed = 0;
                const std::vector<double> figures = releaseToPasted(app, audio, runs, readyUsed);
                return printFigures(QStringLiteral("%1, %2 s quiet, ahead of release %3 (used %4 of %5):")
                                        .arg(name, QString::number(quiet, 'f', 1),
                                             ahead ? QStringLiteral("on") : QStringLiteral("off"))
                                        .arg(readyUsed)
                                        .arg(figures.size()),
                                    figures);
            };
            const double median = measure(pcm, quietBeforeRelease);
            if (!ahead) {
                offMedian = median;
                continue;
            }
            if (offMedian > 0)
                std::printf("%-56s %.2f (goal <= 0.4)\n", "  on / off, medians:", median / offMedian);
            const double longPause = measure(pcmLongPause, longQuietBeforeRelease);
            if (offMedian > 0)
                std::printf("%-56s %.2f\n", "  on after the longer pause / off, medians:", longPause / offMedian);
            if (name.contains(QLatin1String("base"))) {
                idleFigures("base loaded:", app, idleSeconds);
                std::printf("%-26s model file %.1f MiB, goal RSS <= %.1f MiB\n", "",
                            QFileInfo(model(name)).size() / 1048576.0,
                            2 * QFileInfo(model(name)).size() / 1048576.0 + 150);
            }
        }
        aacVersusPcm(model(name));
    }
    return 0;
}
