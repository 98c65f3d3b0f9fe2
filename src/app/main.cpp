#include "app/CloudCommands.h"
#include "app/TranscribeCommand.h"
#include "core/Logger.h"

#include <QApplication>

#include <string_view>

int main(int argc, char** argv)
{
    // The command-line tools run headless, so they must not need a display.
    {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        if (tolvane::isCloudCommand(arguments))
            return tolvane::runCloudCommand(argc, argv);
    }
    if (argc > 1 && std::string_view(argv[1]) == "transcribe")
        return tolvane::runTranscribeCommand(argc - 2, argv + 2);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    tolvane::Logger::captureQtMessages();
    return QApplication::exec();
}
