#pragma once

#include <QDateTime>
#include <QString>

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvane {

enum class LogLevel { Debug, Info, Default, Error, Fault };

struct LogEntry {
    QDateTime time;
    QString subsystem;
    QString category;
    LogLevel level = LogLevel::Default;
    QString message;
};

// Where this process's log entries can be listed again.
class LogStore {
public:
    virtual ~LogStore() = default;
    virtual void append(LogEntry entry) = 0;
    // Entries at or after `since`, oldest first; none when they cannot be enumerated.
    virtual std::optional<std::vector<LogEntry>> entriesSince(const QDateTime& since) const = 0;
};

// The process's record of its own entries, kept in memory for a bounded time.
class MemoryLogStore final : public LogStore {
public:
    static MemoryLogStore& shared();

    explicit MemoryLogStore(int retentionSeconds = 2 * 60 * 60, size_t maxEntries = 200'000);

    void append(LogEntry entry) override;
    std::optional<std::vector<LogEntry>> entriesSince(const QDateTime& since) const override;

private:
    void dropExpired(const QDateTime& now);

    const int m_retentionSeconds;
    const size_t m_maxEntries;
    mutable std::mutex m_mutex;
    std::deque<LogEntry> m_entries;
};

} // namespace tolvane
