#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <type_traits>

namespace tolvane {

// Runs blocking work on the shared thread pool and resumes the awaiting coroutine on its
// own thread when it is done; the work's exception is rethrown there.
template <typename Function, typename T = std::invoke_result_t<Function>>
QCoro::Task<T> runInBackground(Function work)
{
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
            } else {
                promise->addResult(work());
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    if constexpr (std::is_void_v<T>) {
        co_await future;
    } else {
        co_return co_await future;
    }
}

} // namespace tolvane
