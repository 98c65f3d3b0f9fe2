#include "support/TestSupport.h"

#include "core/Logger.h"

#include <QDir>
#include <QThread>

namespace tolvane::test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout.count())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void processEventsFor(std::chrono::milliseconds duration)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

LogCapture::LogCapture() : m_since(QDateTime::currentDateTime()) {}

QStringList LogCapture::lines() const
{
    QStringList result;
    const auto entries = MemoryLogStore::shared().entriesSince(m_since);
    for (const auto& entry : entries.value_or(std::vector<LogEntry>{})) {
        if (entry.subsystem == Logger::shared().subsystem) {
            const QString line = formatLogEntry(entry);
            result << line.mid(line.indexOf(QLatin1String("] ")) + 2);
        }
    }
    return result;
}

QStringList LogCapture::messages() const
{
    QStringList result;
    const auto entries = MemoryLogStore::shared().entriesSince(m_since);
    for (const auto& entry : entries.value_or(std::vector<LogEntry>{})) {
        if (entry.subsystem == Logger::shared().subsystem)
            result << entry.message;
    }
    return result;
}

bool LogCapture::contains(const QString& message) const { return messages().contains(message); }

int LogCapture::count(const QString& message) const { return int(messages().count(message)); }

QString sourceDir()
{
    const QByteArray fromEnv = qgetenv("TOLVANE_SOURCE_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(TOLVANE_SOURCE_DIR_DEFAULT) : QString::fromLocal8Bit(fromEnv);
}

QString sharedDir()
{
    const QByteArray fromEnv = qgetenv("TOLVANE_SHARED_DIR");
    if (!fromEnv.isEmpty())
        return QString::fromLocal8Bit(fromEnv);
    return QDir(sourceDir() + QStringLiteral("/../shared")).absolutePath();
}

CancelWhen::CancelWhen(CancellationSource& source, std::function<bool()> condition)
{
    QObject::connect(&m_poll, &QTimer::timeout, [&source, condition = std::move(condition)] {
        if (condition())
            source.cancel();
    });
    m_poll.start(5);
}

} // namespace tolvane::test
