#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace tolvane {

// Runs a coroutine to completion in a nested event loop and returns its result, rethrowing what
// it threw (QCoro::waitFor alone never returns when the task throws). For the command line and
// tests; the application itself never blocks on a task.
template <typename T>
T waitForTask(QCoro::Task<T>&& task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        auto guarded = [](QCoro::Task<T> inner, std::exception_ptr& thrown) -> QCoro::Task<void> {
            try {
                co_await inner;
            } catch (...) {
                thrown = std::current_exception();
            }
        };
        QCoro::waitFor(guarded(std::move(task), error));
        if (error)
            std::rethrow_exception(error);
    } else {
        auto guarded = [](QCoro::Task<T> inner, std::exception_ptr& thrown) -> QCoro::Task<std::optional<T>> {
            try {
                co_return co_await inner;
            } catch (...) {
                thrown = std::current_exception();
            }
            co_return std::nullopt;
        };
        std::optional<T> result = QCoro::waitFor(guarded(std::move(task), error));
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

} // namespace tolvane
