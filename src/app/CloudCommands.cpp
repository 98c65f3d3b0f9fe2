#include "app/CloudCommands.h"

#include "account/KeychainService.h"
#include "core/PreferencesStore.h"
#include "transcription/OpenAIService.h"
#include "transcription/TolvaneAPIClient.h"
#include "transcription/TranscriptionError.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdio>

namespace tolvane {

namespace {

constexpr int usageExitCode = 2;

void printLine(FILE* stream, const QString& text)
{
    const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// The value after `name`, when present.
std::optional<QString> option(const QStringList& args, const QString& name)
{
    const qsizetype index = args.indexOf(name);
    if (index < 0 || index + 1 >= args.size())
        return std::nullopt;
    return args.at(index + 1);
}

// The arguments that are neither options nor option values.
QStringList positionals(const QStringList& args, const QStringList& optionNames)
{
    QStringList result;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (optionNames.contains(args[i]))
            ++i;
        else
            result << args[i];
    }
    return result;
}

// The personal key, as the OpenAI engine sees it: unreadable counts as missing.
QString personalKey()
{
    try {
        return KeychainService::shared().loadRequestKey();
    } catch (const Error&) {
        return {};
    }
}

QCoro::Task<QString> transcribeWith(QString engine, QUrl file, std::optional<QString> languageCode, QString prompt)
{
    if (engine == QLatin1String("openai")) {
        OpenAIService service(ServiceConfiguration::fromEnvironment(), &PreferencesStore::standard());
        QCoro::Task<TranscriptionOutcome> transcription = service.transcribe(file, personalKey(), languageCode, {}, prompt);
        const TranscriptionOutcome outcome = co_await transcription;
        co_return outcome.text;
    }
    QCoro::Task<TranscribeResponse> transcription =
        TolvaneAPIClient::shared().transcribe(file, languageCode, std::nullopt, {}, prompt);
    const TranscribeResponse response = co_await transcription;
    co_return response.text;
}

// Dictation's routing: the personal key when it is active, otherwise the account.
QCoro::Task<QString> translateRouted(QString text, QString targetLanguage, std::optional<QString> context)
{
    if (KeychainService::shared().isPersonalKeyActive()) {
        OpenAIService service(ServiceConfiguration::fromEnvironment(), &PreferencesStore::standard());
        co_return co_await service.translate(text, targetLanguage, personalKey(), context);
    }
    co_return co_await TolvaneAPIClient::shared().translate(text, targetLanguage, context);
}

// Prints the result or the failure and yields the exit code. Never throws, so that
// QCoro::waitFor always returns.
QCoro::Task<int> report(QCoro::Task<QString> work)
{
    int exitCode = 0;
    try {
        printLine(stdout, co_await work);
    } catch (...) {
        printLine(stderr, describeException(std::current_exception()));
        exitCode = 1;
    }
    PreferencesStore::standard().flush();
    co_return exitCode;
}

} // namespace

bool isCloudCommand(const QStringList& arguments)
{
    if (arguments.size() < 2)
        return false;
    if (arguments[1] == QLatin1String("translate"))
        return true;
    const std::optional<QString> engine = option(arguments.mid(2), QStringLiteral("--engine"));
    return arguments[1] == QLatin1String("transcribe") && engine
           && (*engine == QLatin1String("openai") || *engine == QLatin1String("cloud"));
}

int runCloudCommand(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tolvane"));
#ifdef TOLVANE_VERSION
    QCoreApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION));
#endif
    const QStringList arguments = QCoreApplication::arguments();
    const QStringList args = arguments.mid(2);
    if (arguments.value(1) == QLatin1String("translate"))
        return runTranslateCommand(args);

    // Options of the on-device recognizer have no meaning for the cloud engines: say so rather than
    // mistake them for file names.
    for (const QString& onDeviceOnly : {QStringLiteral("--json"), QStringLiteral("--tokens"), QStringLiteral("--model"),
                                        QStringLiteral("--beam-size"), QStringLiteral("--no-fallback"),
                                        QStringLiteral("--no-timestamps"), QStringLiteral("--threads"),
                                        QStringLiteral("--download"), QStringLiteral("--verbose")}) {
        if (args.contains(onDeviceOnly)) {
            printLine(stderr, QStringLiteral("tolvane transcribe: %1 works with the on-device engine only; --engine %2 prints "
                                             "the text alone")
                                  .arg(onDeviceOnly, option(args, QStringLiteral("--engine")).value_or(QString())));
            return usageExitCode;
        }
    }
    const QStringList files =
        positionals(args, {QStringLiteral("--engine"), QStringLiteral("--language"), QStringLiteral("--prompt")});
    if (files.size() != 1) {
        printLine(stderr,
                  QStringLiteral("usage: tolvane transcribe FILE --engine openai|cloud [--language CODE] [--prompt TEXT]"));
        return usageExitCode;
    }
    return runCloudTranscribe(files.front(), option(args, QStringLiteral("--engine")).value_or(QString()),
                              option(args, QStringLiteral("--language")),
                              option(args, QStringLiteral("--prompt")).value_or(QString()));
}

int runCloudTranscribe(const QString& file, const QString& engine, const std::optional<QString>& languageCode,
                       const QString& prompt)
{
    if (engine != QLatin1String("openai") && engine != QLatin1String("cloud")) {
        printLine(stderr, QStringLiteral("unknown engine: ") + engine);
        return usageExitCode;
    }
    const QUrl url = QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath());
    return QCoro::waitFor(report(transcribeWith(engine, url, languageCode, prompt)));
}

int runTranslateCommand(const QStringList& args)
{
    const QStringList texts = positionals(args, {QStringLiteral("--to"), QStringLiteral("--context")});
    const std::optional<QString> target = option(args, QStringLiteral("--to"));
    if (texts.size() != 1 || !target || target->isEmpty()) {
        printLine(stderr, QStringLiteral("usage: tolvane translate TEXT --to LANGUAGE [--context TEXT]"));
        return usageExitCode;
    }
    return QCoro::waitFor(report(translateRouted(texts.front(), *target, option(args, QStringLiteral("--context")))));
}

} // namespace tolvane
