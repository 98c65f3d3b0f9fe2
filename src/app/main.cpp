#include "app/CloudCommands.h"
#include "app/CommandLine.h"
#include "app/SingleInstance.h"
#include "app/TranscribeCommand.h"
#include "app/TolvaneApp.h"
#include "speech/Blas.h"
#include "speech/SpeechError.h"

#include <QStringList>

#include <cstdio>

namespace {

void print(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // Help, version and the commands are decided before anything needs a display.
    const tolvane::CommandLineRoute route = tolvane::routeCommandLine(arguments);
    using Kind = tolvane::CommandLineRoute::Kind;
    switch (route.kind) {
    case Kind::printText: print(stdout, route.text); return 0;
    case Kind::usageError: print(stderr, route.text); return tolvane::usageErrorExitCode;
    case Kind::translate: return tolvane::runCloudCommand(argc, argv);
    case Kind::transcribe: {
        if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
            char help[] = "--help";
            char* helpArguments[] = {help, nullptr};
            return tolvane::runTranscribeCommand(1, helpArguments);
        }
        if (tolvane::isCloudCommand(arguments))
            return tolvane::runCloudCommand(argc, argv);
        return tolvane::runTranscribeCommand(argc - 2, argv + 2);
    }
    case Kind::toggleDictation:
        if (tolvane::SingleInstance::sendCommand(QStringLiteral("--toggle")))
            return 0;
        std::fputs("tolvane: Tolvane is not running; start it first.\n", stderr);
        return 1;
    case Kind::runApplication: break;
    }

    // One instance per user: a later start hands its URLs over and is done.
    if (tolvane::SingleInstance::handOver(route.urls))
        return 0;
    // The recognizer's matrix library is opened before any thread runs: opening it sets its
    // environment variables for a moment. A failure shows again at the first transcription.
    try {
        tolvane::speech::blas::load();
    } catch (const tolvane::speech::SpeechError&) {
    }
    return tolvane::runTolvaneApp(argc, argv, route.urls);
}
