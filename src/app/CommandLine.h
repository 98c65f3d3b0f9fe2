#pragma once

#include <QString>
#include <QStringList>

namespace tolvane {

// What one start of `tolvane` was asked to do, decided before any window system is touched,
// so that help, version and every subcommand run without a display.
struct CommandLineRoute {
    enum class Kind {
        runApplication, // the tray application, optionally handed URLs to open
        printText,      // help or version: `text` goes to standard output, exit 0
        usageError,     // `text` goes to standard error, exit 2
        transcribe,     // `tolvane transcribe ...`
        translate,      // `tolvane translate ...`
        toggleDictation, // `tolvane --toggle`: start or stop a hands-free dictation in the running instance
    };
    Kind kind = Kind::runApplication;
    QString text;
    QStringList urls;
};

inline constexpr int usageErrorExitCode = 2;

// `arguments` include the program name.
CommandLineRoute routeCommandLine(const QStringList& arguments);

} // namespace tolvane
