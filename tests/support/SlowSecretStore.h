#pragma once

#include "platform/SecretStore.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace tolvane::test {

// A keyring that takes its time to answer lookups, as a locked or busy one does, and counts the
// lookups made on the main thread: reads at start-up and in the popup must not freeze the UI.
class SlowSecretStore : public SecretStore {
public:
    SlowSecretStore(std::map<QString, QByteArray> items, std::chrono::milliseconds delay)
        : m_items(std::move(items)), m_delay(delay)
    {
    }

    std::atomic<int> lookups{0};
    std::atomic<int> lookupsOnMainThread{0};
    std::atomic<int> lookupsAnswered{0};

    int add(const QString&, const QString& account, const QByteArray& data) override
    {
        std::lock_guard lock(m_mutex);
        m_items[account] = data;
        return SecretStatus::success;
    }
    int update(const QString& service, const QString& account, const QByteArray& data) override
    {
        return add(service, account, data);
    }
    SecretLookup find(const QString&, const QString& account) override
    {
        ++lookups;
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ++lookupsOnMainThread;
        std::this_thread::sleep_for(m_delay);
        std::lock_guard lock(m_mutex);
        ++lookupsAnswered;
        const auto item = m_items.find(account);
        if (item == m_items.end())
            return {SecretStatus::itemNotFound, std::nullopt};
        return {SecretStatus::success, item->second};
    }
    int remove(const QString&, const QString& account) override
    {
        std::lock_guard lock(m_mutex);
        return m_items.erase(account) ? SecretStatus::success : SecretStatus::itemNotFound;
    }

private:
    std::mutex m_mutex;
    std::map<QString, QByteArray> m_items;
    const std::chrono::milliseconds m_delay;
};

} // namespace tolvane::test
