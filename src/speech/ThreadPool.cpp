#include "speech/ThreadPool.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__)
#include <immintrin.h>
#define TOLVANE_PAUSE() _mm_pause()
#else
#define TOLVANE_PAUSE() std::this_thread::yield()
#endif

namespace tolvane::speech {

ThreadPool::ThreadPool(int threads)
{
    const int workers = std::clamp(threads, 1, 64) - 1;
    for (int i = 0; i < workers; ++i)
        m_workers.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_generation.fetch_add(1);
    }
    m_wake.notify_all();
    for (auto& worker : m_workers)
        worker.join();
}

void ThreadPool::runTasks()
{
    for (int i = m_next.fetch_add(1); i < m_count; i = m_next.fetch_add(1))
        (*m_task)(i);
}

void ThreadPool::workerLoop()
{
    uint64_t seen = 0;
    for (;;) {
        // Spin for a short while: the next loop usually follows within microseconds.
        const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        int spins = 0;
        while (m_generation.load(std::memory_order_acquire) == seen) {
            TOLVANE_PAUSE();
            if (++spins % 64 == 0 && std::chrono::steady_clock::now() > spinUntil) {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_generation.load() != seen; });
            }
        }
        seen = m_generation.load(std::memory_order_acquire);
        if (m_stop)
            return;
        runTasks();
        m_finishedWorkers.fetch_add(1, std::memory_order_acq_rel);
    }
}

void ThreadPool::parallelFor(int count, const std::function<void(int)>& task)
{
    if (count <= 0)
        return;
    if (m_workers.empty() || count == 1) {
        for (int i = 0; i < count; ++i)
            task(i);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_task = &task;
        m_count = count;
        m_next.store(0);
        m_finishedWorkers.store(0);
        m_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    m_wake.notify_all();
    runTasks();
    const int workers = static_cast<int>(m_workers.size());
    while (m_finishedWorkers.load(std::memory_order_acquire) < workers)
        TOLVANE_PAUSE();
}

void ThreadPool::parallelRanges(int total, const std::function<void(int, int)>& task)
{
    const int parts = std::min(size(), std::max(total, 1));
    parallelFor(parts, [&](int part) {
        const int begin = static_cast<int>(static_cast<long>(total) * part / parts);
        const int end = static_cast<int>(static_cast<long>(total) * (part + 1) / parts);
        if (begin < end)
            task(begin, end);
    });
}

} // namespace tolvane::speech
