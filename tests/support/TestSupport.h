#pragma once

#include "core/BlockingWait.h"
#include "core/Cancellation.h"
#include "core/LogStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace tolvane::test {

// Runs a coroutine to completion on the main thread's event loop and returns its result,
// rethrowing what it threw.
template <typename T>
T run(QCoro::Task<T>&& task)
{
    return waitForTask(std::move(task));
}

// Runs a coroutine to completion and returns its failure (null when it succeeded).
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T>&& task)
{
    try {
        run(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The failure as an error of type E; none when it is of another type or there is none.
template <typename E>
std::optional<E> errorAs(const std::exception_ptr& failure)
{
    if (!failure)
        return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const E& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

// Spins the event loop until `condition` holds or `timeout` passes; returns the condition.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Spins the event loop for a while.
void processEventsFor(std::chrono::milliseconds duration);

// Puts the named environment variables back as they were (set or unset) when it goes.
class EnvironmentRestorer {
public:
    explicit EnvironmentRestorer(std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            m_saved.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
    }
    ~EnvironmentRestorer()
    {
        for (const auto& [name, value] : m_saved)
            value ? qputenv(name, *value) : qunsetenv(name);
    }
    EnvironmentRestorer(const EnvironmentRestorer&) = delete;
    EnvironmentRestorer& operator=(const EnvironmentRestorer&) = delete;

private:
    QList<std::pair<const char*, std::optional<QByteArray>>> m_saved;
};

// Log lines of the application's subsystem written since this object was made,
// formatted as "[LEVEL] [Category] message".
class LogCapture {
public:
    LogCapture();
    QStringList lines() const;
    QStringList messages() const; // the message texts only
    bool contains(const QString& message) const;
    int count(const QString& message) const;

private:
    QDateTime m_since;
};

// Cancels `source` as soon as `condition` holds (checked every 5 ms while this object lives), for
// example once a stub server has received the request to be cancelled.
class CancelWhen {
public:
    CancelWhen(CancellationSource& source, std::function<bool()> condition);

private:
    QTimer m_poll;
};

// Source directory of the project and the shared folder beside it (trained models etc.).
QString sourceDir();
QString sharedDir();

} // namespace tolvane::test
