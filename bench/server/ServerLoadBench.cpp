// Mixed load against a real tolvane-server on 127.0.0.1: sign-in through the page, token renewal
// and transcription of a short clip by many clients at once. Prints throughput, latencies, the
// overload answers and the server's memory.
//   server_load_bench [SECONDS=60] [CLIENTS=50]
#include "LoadDriver.h"
#include "ServerProcess.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace tolvane::test;

// Starts a local tolvane-server with a model, a transcription queue of 4 and a per-minute
// transcription limit set high, adds five users who share one password, makes a short spoken clip,
// and hands all of it to runLoad, which drives the clients for the given seconds. The server's
// resident memory is read once before the load starts, for the idle figure. The exit status is 0
// only when the report has no lost, mismatched or unexpected answers.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // atoi gives 0 for an argument that is not a number.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 50;

    ServerProcess server({{QStringLiteral("model"), ServerProcess::modelPath()},
                          {QStringLiteral("transcription_queue"), QStringLiteral("4")},
                          {QStringLiteral("transcriptions_per_minute"), QStringLiteral("100000")}});
    const QString password = QStringLiteral("bench password 1");
    QStringList emails;
    for (int i = 0; i < 5; ++i) {
        emails << QStringLiteral("bench%1@example.com").arg(i);
        // Users are added before the server starts, and any nonzero result stops the benchmark.
        if (server.addUser(emails.last(), password) != 0) {
            std::fprintf(stderr, "could not add the bench users\n");
            return 1;
        }
    }
    if (!server.start()) {
        std::fprintf(stderr, "tolvane-server did not start:\n%s\n", qPrintable(server.output()));
        return 1;
    }
    QTemporaryDir dir;
    QFile clip(makeSpeechFile(dir.path(), QStringLiteral("Hello there.")));
    if (!clip.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "espeak-ng or ffmpeg is missing\n");
        return 1;
    }

    LoadOptions options;
    options.baseUrl = server.baseUrl();
    options.emails = emails;
    options.password = password;
    options.authKey = ServerProcess::authKey;
    options.clip = clip.readAll();
    options.clients = clients;
    options.duration = std::chrono::seconds(seconds);
    options.serverPid = server.pid();
    const double idleKb = residentKb(server.pid());
    const LoadReport report = runLoad(options);
    std::printf("tolvane-server under load: %d clients for %d s (tiny model, 1 transcription at a time, queue 4)\n",
                clients, seconds);
    std::printf("  server memory idle: %.1f MiB\n", idleKb / 1024);
    std::printf("%s", qPrintable(report.summary()));
    // Divides by the requested seconds rather than a measured time: 3000 answers over 60 s prints
    // 50.0 requests/s.
    std::printf("  throughput: %.1f answered requests/s\n", report.answered / double(seconds));
    const bool sound = report.lost == 0 && report.mismatched == 0 && report.unexpected == 0;
    std::printf("  %s\n", sound ? "every request got one fitting answer" : "FAULTS (see above)");
    return sound ? 0 : 1;
}
