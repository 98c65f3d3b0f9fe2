#pragma once

#include "core/LogStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <optional>
#include <functional>

namespace tolvane::test {

namespace detail {
// QCoro::waitFor never returns when the task throws, so failures are caught inside.
template <typename T>
QCoro::Task<std::optional<T>> catching(QCoro::Task<T> task, std::exception_ptr& failure)
{
    try {
        co_return std::optional<T>(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::nullopt;
}

inline QCoro::Task<bool> catchingVoid(QCoro::Task<> task, std::exception_ptr& failure)
{
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return true;
}
} // namespace detail

// Runs a coroutine to completion on the main thread's event loop and returns its result,
// or rethrows what it threw.
template <typename T>
T run(QCoro::Task<T>&& task)
{
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor(detail::catchingVoid(std::move(task), failure));
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<T> result = QCoro::waitFor(detail::catching(std::move(task), failure));
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*result);
    }
}

// Spins the event loop until `condition` holds or `timeout` passes; returns the condition.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Spins the event loop for a while.
void processEventsFor(std::chrono::milliseconds duration);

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

// Source directory of the project and the shared folder beside it (trained models etc.).
QString sourceDir();
QString sharedDir();

} // namespace tolvane::test
