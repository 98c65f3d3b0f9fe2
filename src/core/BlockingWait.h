#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace tolvane {

namespace detail {
// QCoro::waitFor never returns when the awaited task throws, so the failure is caught here.
// Free functions rather than lambdas: GCC 12 mishandles closures around coroutines.
template <typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::optional<T>& result, std::exception_ptr& error)
{
    try {
        result.emplace(co_await task);
    } catch (...) {
        error = std::current_exception();
    }
}

inline QCoro::Task<> settle(QCoro::Task<> task, std::exception_ptr& error)
{
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
}
} // namespace detail

// Runs a coroutine to completion in a nested event loop and returns its result, rethrowing what
// it threw. For the command line and tests; the application itself never blocks on a task.
template <typename T>
T waitForTask(QCoro::Task<T>&& task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor(detail::settle(std::move(task), error));
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        QCoro::waitFor(detail::settle(std::move(task), result, error));
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

} // namespace tolvane
