#pragma once

#include "core/LogStore.h"

#include <QString>

namespace tolvane {

// One log category of the application's subsystem. Immutable; usable from any thread.
// Every message is one whole, pre-built string that begins with a pictogram.
class LogHandle {
public:
    LogHandle(QString subsystem, QString category);

    void debug(const QString& message) const;
    void info(const QString& message) const;
    void notice(const QString& message) const; // the "default" level
    void error(const QString& message) const;
    void log(LogLevel level, const QString& message) const;

    const QString& category() const { return m_category; }

private:
    QString m_subsystem;
    QString m_category;
};

// The logging facade: one handle per category under the subsystem "com.tolvane.app".
// Entries go to journald when it runs (else stderr) and into the process's own
// in-memory record, which recentLogs() reads back for the diagnostics report.
class Logger {
public:
    static Logger& shared();

    const QString subsystem;
    const LogHandle audioLogger;
    const LogHandle keyboardLogger;
    const LogHandle transcriptionLogger;
    const LogHandle generalLogger;

    // This process's entries of the last `minutes` minutes, one line each, oldest first.
    QString recentLogs(int minutes) const;

    // Entries below `minimum` stay off stderr (command-line tools show errors only unless asked).
    // The in-memory record and journald keep everything.
    static void setStderrThreshold(LogLevel minimum);

    // Mirrors Qt's own warnings into the log record under Qt's subsystem (then passes them on).
    static void captureQtMessages();

private:
    Logger();
};

// Formats the entries of `store` since now - minutes for the diagnostics report.
// A null store stands for a log store that cannot be opened.
QString formatRecentLogs(const LogStore* store, const QString& subsystem, int minutes);

// Text of one entry: "[HH:mm:ss.SSS] [LEVEL] [Category] message".
QString formatLogEntry(const LogEntry& entry);

} // namespace tolvane
