#include "core/LogStore.h"

#include <algorithm>

namespace tolvane {

MemoryLogStore& MemoryLogStore::shared()
{
    static MemoryLogStore store;
    return store;
}

MemoryLogStore::MemoryLogStore(int retentionSeconds, size_t maxEntries)
    : m_retentionSeconds(retentionSeconds), m_maxEntries(maxEntries)
{
}

void MemoryLogStore::append(LogEntry entry)
{
    std::lock_guard lock(m_mutex);
    dropExpired(entry.time);
    m_entries.push_back(std::move(entry));
    while (m_entries.size() > m_maxEntries)
        m_entries.pop_front();
}

std::optional<std::vector<LogEntry>> MemoryLogStore::entriesSince(const QDateTime& since) const
{
    std::lock_guard lock(m_mutex);
    // Entries are appended in time order (the clock may step back; a linear scan tolerates it).
    std::vector<LogEntry> result;
    for (const auto& entry : m_entries) {
        if (entry.time >= since)
            result.push_back(entry);
    }
    return result;
}

void MemoryLogStore::dropExpired(const QDateTime& now)
{
    const QDateTime cutoff = now.addSecs(-m_retentionSeconds);
    while (!m_entries.empty() && m_entries.front().time < cutoff)
        m_entries.pop_front();
}

} // namespace tolvane
