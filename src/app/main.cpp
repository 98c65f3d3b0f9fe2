#include "core/Logger.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    tolvane::Logger::captureQtMessages();
    return QApplication::exec();
}
