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
    for (;;) {
        const uint64_t claim = m_claim.fetch_add(1, std::memory_order_acq_rel);
        const auto index = static_cast<uint32_t>(claim);
        if (index >= static_cast<uint32_t>(claim >> 32))
            return;
        (*m_task.load(std::memory_order_acquire))(static_cast<int>(index));
        m_done.fetch_add(1, std::memory_order_acq_rel);
    }
}

namespace {

// Spins politely: the two cores are often shared, so give way now and then.
template <typename Done>
void spinUntil(Done done)
{
    for (int spins = 1; !done(); ++spins) {
        TOLVANE_PAUSE();
        if (spins % 4096 == 0)
            std::this_thread::yield();
    }
}

} // namespace

void ThreadPool::workerLoop()
{
    uint64_t seen = 0;
    for (;;) {
        // Spin for a short while: the next loop usually follows within microseconds.
        const auto spinDeadline = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        int spins = 0;
        while (m_generation.load(std::memory_order_acquire) == seen) {
            // No yield here: on a busy machine it hands the core to another process for a
            // whole time slice, and the next loop would run without this worker.
            TOLVANE_PAUSE();
            if (++spins % 64 == 0 && std::chrono::steady_clock::now() > spinDeadline) {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_generation.load() != seen; });
            }
        }
        seen = m_generation.load(std::memory_order_acquire);
        if (m_stop)
            return;
        runTasks();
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
        m_task.store(&task, std::memory_order_release);
        m_done.store(0, std::memory_order_release);
        m_claim.store(static_cast<uint64_t>(count) << 32, std::memory_order_release);
        m_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    m_wake.notify_all();
    // The caller works too and, if a worker is late (descheduled), simply takes its share.
    runTasks();
    spinUntil([&] { return m_done.load(std::memory_order_acquire) >= count; });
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
