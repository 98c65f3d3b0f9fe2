#include "app/CloudCommands.h"
#include "core/Logger.h"

#include <QApplication>

int main(int argc, char** argv)
{
    {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        if (tolvane::isCloudCommand(arguments))
            return tolvane::runCloudCommand(argc, argv);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    tolvane::Logger::captureQtMessages();
    return QApplication::exec();
}
