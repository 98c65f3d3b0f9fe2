#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QUrl>

namespace tolvane {

namespace {

const QString transcribeCommand = QStringLiteral("transcribe");
const QString translateCommand = QStringLiteral("translate");

QString applicationVersion()
{
#ifdef TOLVANE_VERSION
    return QStringLiteral(TOLVANE_VERSION);
#else
    return QStringLiteral("unknown");
#endif
}

QString mainHelp()
{
    return QStringLiteral(
        "Usage: tolvane [options] [tolvane://URL]\n"
        "       tolvane COMMAND [command options]\n"
        "\n"
        "Push-to-talk dictation: hold the dictation key in any application, speak, let go.\n"
        "Without a command Tolvane starts in the tray (once per user); a tolvane:// URL is\n"
        "handed to the running instance (the sign-in callback).\n"
        "\n"
        "Options:\n"
        "  -h, --help     Show this help and exit.\n"
        "  -v, --version  Show the version and exit.\n"
        "  --toggle       Start or stop a hands-free dictation in the running Tolvane\n"
        "                 (for a desktop shortcut where the key cannot be held).\n"
        "\n"
        "Commands (tolvane COMMAND --help for their options):\n"
        "  transcribe     Transcribe an audio file on this machine or in the cloud.\n"
        "  translate      Translate a text the way dictations are translated.\n");
}

QString translateHelp()
{
    return QStringLiteral(
        "Usage: tolvane translate TEXT --to LANGUAGE [--context TEXT]\n"
        "Translates TEXT with the personal OpenAI key when it is active, otherwise with the\n"
        "signed-in account, and prints the result.\n"
        "  --to LANGUAGE   target language by name, for example German\n"
        "  --context TEXT  text that helps the translation (not translated itself)\n");
}

bool isHelp(const QString& argument)
{
    return argument == QLatin1String("-h") || argument == QLatin1String("--help");
}

CommandLineRoute error(const QString& message)
{
    return {CommandLineRoute::Kind::usageError,
            QStringLiteral("tolvane: %1\nTry 'tolvane --help' for more information.\n").arg(message), {}};
}

} // namespace

CommandLineRoute routeCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    // Everything after the first positional (the command) belongs to that command.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    parser.addOption(help);
    parser.addOption(version);
    const QCommandLineOption toggle(QStringLiteral("toggle"));
    parser.addOption(toggle);
    parser.addPositionalArgument(QStringLiteral("command"), QString());

    if (!parser.parse(arguments.isEmpty() ? QStringList{QStringLiteral("tolvane")} : arguments))
        return error(parser.errorText());
    if (parser.isSet(help))
        return {CommandLineRoute::Kind::printText, mainHelp(), {}};
    if (parser.isSet(version))
        return {CommandLineRoute::Kind::printText, QStringLiteral("tolvane %1\n").arg(applicationVersion()), {}};

    const QStringList positional = parser.positionalArguments();
    if (parser.isSet(toggle)) {
        if (!positional.isEmpty())
            return error(QStringLiteral("--toggle takes no other arguments"));
        return {CommandLineRoute::Kind::toggleDictation, {}, {}};
    }
    if (positional.isEmpty())
        return {};
    const QString& command = positional.front();
    if (command == transcribeCommand)
        return {CommandLineRoute::Kind::transcribe, {}, {}};
    if (command == translateCommand) {
        if (std::any_of(positional.begin() + 1, positional.end(), isHelp))
            return {CommandLineRoute::Kind::printText, translateHelp(), {}};
        return {CommandLineRoute::Kind::translate, {}, {}};
    }
    if (command.startsWith(QLatin1String("tolvane:"), Qt::CaseInsensitive)) {
        CommandLineRoute route;
        for (const QString& argument : positional) {
            const QUrl url(argument, QUrl::StrictMode);
            if (!url.isValid() || url.scheme().compare(QLatin1String("tolvane"), Qt::CaseInsensitive) != 0)
                return error(QStringLiteral("not a tolvane:// URL: %1").arg(argument));
            route.urls << argument;
        }
        return route;
    }
    return error(QStringLiteral("unknown command '%1'").arg(command));
}

} // namespace tolvane
