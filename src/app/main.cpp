#include "app/TranscribeCommand.h"
#include "core/Logger.h"

#include <QApplication>

#include <string_view>

int main(int argc, char** argv)
{
    // Batch transcription runs headless, so it must not need a display.
    if (argc > 1 && std::string_view(argv[1]) == "transcribe")
        return tolvane::runTranscribeCommand(argc - 2, argv + 2);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    tolvane::Logger::captureQtMessages();
    return QApplication::exec();
}
