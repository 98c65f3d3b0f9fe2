// Measures the running application on its real path (run inside a test session):
//   scripts/with-test-session.sh build/bench/app/app_bench
// Key release -> text pasted for about 5 s of speech with the tiny and the base model, and the
// process's idle CPU and resident memory without a model and with base loaded.
// TOLVANE_BENCH_IDLE_SECONDS shortens the 60 s idle measurement; TOLVANE_TEST_MODELS names the
// models folder (default ../shared/models).
#include "e2e/TolvaneProcess.h"
#include "insertion/ClipboardPeerProcess.h"
#include "platform/XTestKeyboard.h"
#include "support/MicrophoneFeeder.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

const QString speech5s = QStringLiteral(
    "Please send the quarterly report to the whole team before the meeting tomorrow morning, and thank you.");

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

bool startSignedIn(TolvaneProcess& app, SubstituteServices& services, bool withModel)
{
    if (!app.start())
        return false;
    if (withModel && !app.waitForLog(QStringLiteral("✅ On-device recognizer ready"), 120s))
        return false;
    if (!app.waitForLog(QStringLiteral("✅ Tolvane ready"), 20s))
        return false;
    const QString callback = QStringLiteral("tolvane://auth/callback?access_token=%1&refresh_token=%2")
                                 .arg(services.accessToken, services.refreshToken);
    return app.runSecond({callback}) == 0 && app.waitForLog(QStringLiteral("✅ Auth tokens stored"), 10s);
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

// Release -> pasted, in seconds, for each run.
std::vector<double> releaseToPasted(TolvaneProcess& app, const QByteArray& pcm, int runs)
{
    XTestKeyboard keyboard;
    MicrophoneFeeder feeder;
    std::vector<double> figures;
    for (int i = 0; i < runs; ++i) {
        ClipboardPeerProcess target({QStringLiteral("target")});
        if (!target.waitForLine("READY"))
            break;
        feeder.drain();
        keyboard.press("Control_R");
        processEventsFor(150ms);
        feeder.play(pcm);
        waitUntil([&] { return !feeder.isPlaying(); }, 30s);
        keyboard.release("Control_R");
        QElapsedTimer clock;
        clock.start();
        if (!target.waitForLine("TEXT ", 60s)) {
            std::fprintf(stderr, "no text pasted; log:\n%s\n", qPrintable(app.log().right(2000)));
            break;
        }
        figures.push_back(clock.nsecsElapsed() / 1e9);
        processEventsFor(1500ms); // the clipboard is put back before the next run
    }
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (qEnvironmentVariableIsEmpty("TOLVANE_BUILD_DIR"))
        qputenv("TOLVANE_BUILD_DIR", TOLVANE_BUILD_DIR_DEFAULT);
    const int idleSeconds = qEnvironmentVariableIntValue("TOLVANE_BENCH_IDLE_SECONDS") > 0
                                ? qEnvironmentVariableIntValue("TOLVANE_BENCH_IDLE_SECONDS")
                                : 60;
    QByteArray pcm = speechPcm(speech5s);
    if (pcm.isEmpty()) {
        std::fputs("app_bench: espeak-ng and sox are needed\n", stderr);
        return 1;
    }
    const qsizetype fiveSeconds = qsizetype(5 * micSampleRate * 2);
    pcm = pcm.size() < fiveSeconds ? pcm + silencePcm(double(fiveSeconds - pcm.size()) / (2.0 * micSampleRate))
                                   : pcm.left(fiveSeconds);
    pcm += silencePcm(0.3);
    std::printf("Tolvane application benchmark (%ld cores online; shared machines give noisy figures)\n",
                sysconf(_SC_NPROCESSORS_ONLN));

    {
        SubstituteServices services;
        TolvaneProcess app(services, QString());
        if (!startSignedIn(app, services, false)) {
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
        SubstituteServices services;
        TolvaneProcess app(services, model(name));
        if (!startSignedIn(app, services, true)) {
            std::fprintf(stderr, "app_bench: Tolvane did not get ready with %s\n", qPrintable(name));
            continue;
        }
        std::vector<double> figures = releaseToPasted(app, pcm, 3);
        std::sort(figures.begin(), figures.end());
        std::printf("%-26s release -> pasted, 5 s of speech:", qPrintable(name + QLatin1Char(':')));
        for (const double f : figures)
            std::printf(" %.3f s", f);
        if (!figures.empty())
            std::printf("  (median %.3f s)", figures[figures.size() / 2]);
        std::printf("\n");
        std::fflush(stdout);
        if (name.contains(QLatin1String("base"))) {
            idleFigures("base loaded:", app, idleSeconds);
            std::printf("%-26s model file %.1f MiB, goal RSS <= %.1f MiB\n", "", QFileInfo(model(name)).size() / 1048576.0,
                        2 * QFileInfo(model(name)).size() / 1048576.0 + 150);
        }
    }
    return 0;
}
