#include "core/Logger.h"

#include <QFile>
#include <QStringList>
#include <QtGlobal>

#include <systemd/sd-journal.h>

#include <atomic>
#include <cstdio>

namespace tolvane {
namespace {

const QString kQtSubsystem = QStringLiteral("org.qt-project.qt");

int syslogPriority(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return 7;
    case LogLevel::Info: return 6;
    case LogLevel::Default: return 5;
    case LogLevel::Error: return 3;
    case LogLevel::Fault: return 2;
    }
    return 5;
}

QString levelText(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return QStringLiteral("DEBUG");
    case LogLevel::Info: return QStringLiteral("INFO");
    case LogLevel::Default: return QStringLiteral("NOTICE");
    case LogLevel::Error: return QStringLiteral("ERROR");
    case LogLevel::Fault: return QStringLiteral("FAULT");
    }
    return QStringLiteral("OTHER");
}

// journald drops messages silently when it is not running, so fall back to stderr then.
bool journalRunning()
{
    static const bool running = QFile::exists(QStringLiteral("/run/systemd/journal/socket"));
    return running;
}

std::atomic<int> stderrThreshold{static_cast<int>(LogLevel::Debug)};

void writeOut(const LogEntry& entry)
{
    const QByteArray message = entry.message.toUtf8();
    if (journalRunning()) {
        sd_journal_send("MESSAGE=%s", message.constData(),
                        "PRIORITY=%d", syslogPriority(entry.level),
                        "SYSLOG_IDENTIFIER=tolvane",
                        "TOLVANE_SUBSYSTEM=%s", entry.subsystem.toUtf8().constData(),
                        "TOLVANE_CATEGORY=%s", entry.category.toUtf8().constData(),
                        nullptr);
        return;
    }
    if (static_cast<int>(entry.level) < stderrThreshold.load())
        return;
    const QByteArray line = formatLogEntry(entry).toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
}

QtMessageHandler previousQtHandler = nullptr;

void recordQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    LogLevel level = LogLevel::Default;
    switch (type) {
    case QtDebugMsg: level = LogLevel::Debug; break;
    case QtInfoMsg: level = LogLevel::Info; break;
    case QtWarningMsg: level = LogLevel::Default; break;
    case QtCriticalMsg: level = LogLevel::Error; break;
    case QtFatalMsg: level = LogLevel::Fault; break;
    }
    MemoryLogStore::shared().append({QDateTime::currentDateTime(), kQtSubsystem,
                                     QString::fromUtf8(context.category ? context.category : "default"),
                                     level, text});
    if (previousQtHandler)
        previousQtHandler(type, context, text);
}

} // namespace

LogHandle::LogHandle(QString subsystem, QString category)
    : m_subsystem(std::move(subsystem)), m_category(std::move(category))
{
}

void LogHandle::log(LogLevel level, const QString& message) const
{
    LogEntry entry{QDateTime::currentDateTime(), m_subsystem, m_category, level, message};
    writeOut(entry);
    MemoryLogStore::shared().append(std::move(entry));
}

void LogHandle::debug(const QString& message) const { log(LogLevel::Debug, message); }
void LogHandle::info(const QString& message) const { log(LogLevel::Info, message); }
void LogHandle::notice(const QString& message) const { log(LogLevel::Default, message); }
void LogHandle::error(const QString& message) const { log(LogLevel::Error, message); }

Logger::Logger()
    : subsystem(QStringLiteral("com.tolvane.app")),
      audioLogger(subsystem, QStringLiteral("Audio")),
      keyboardLogger(subsystem, QStringLiteral("Keyboard")),
      transcriptionLogger(subsystem, QStringLiteral("Transcription")),
      generalLogger(subsystem, QStringLiteral("General"))
{
}

Logger& Logger::shared()
{
    static Logger logger;
    return logger;
}

QString Logger::recentLogs(int minutes) const
{
    return formatRecentLogs(&MemoryLogStore::shared(), subsystem, minutes);
}

void Logger::setStderrThreshold(LogLevel minimum)
{
    stderrThreshold = static_cast<int>(minimum);
}

void Logger::captureQtMessages()
{
    previousQtHandler = qInstallMessageHandler(recordQtMessage);
}

QString formatLogEntry(const LogEntry& entry)
{
    return QStringLiteral("[") + entry.time.toLocalTime().toString(QStringLiteral("HH:mm:ss.zzz"))
        + QStringLiteral("] [") + levelText(entry.level) + QStringLiteral("] [") + entry.category
        + QStringLiteral("] ") + entry.message;
}

QString formatRecentLogs(const LogStore* store, const QString& subsystem, int minutes)
{
    if (!store)
        return QStringLiteral("[Could not access log store]");
    const QDateTime start = QDateTime::currentDateTime().addSecs(-qint64(minutes) * 60);
    const auto entries = store->entriesSince(start);
    if (!entries)
        return QStringLiteral("[Could not retrieve log entries]");

    QStringList lines;
    for (const auto& entry : *entries) {
        if (entry.subsystem == subsystem)
            lines << formatLogEntry(entry);
    }
    if (lines.isEmpty())
        return QStringLiteral("[No logs found in the last ") + QString::number(minutes) + QStringLiteral(" minutes]");
    return lines.join(QLatin1Char('\n'));
}

} // namespace tolvane
