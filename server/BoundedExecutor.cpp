#include "BoundedExecutor.h"

#include <cstdio>
#include <exception>

namespace tolvane::server {

BoundedExecutor::BoundedExecutor(std::string name, int threads, std::size_t maxQueued)
    : m_name(std::move(name)), m_threadCount(static_cast<std::size_t>(threads)), m_maxQueued(maxQueued)
{
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { runWorker(); });
}

BoundedExecutor::~BoundedExecutor() { shutdown(); }

void BoundedExecutor::shutdown()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_queue);
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads)
        if (thread.joinable())
            thread.join();
}

bool BoundedExecutor::trySubmit(std::function<void()> work)
{
    {
        std::lock_guard lock(m_mutex);
        // Work handed in but not yet picked up by an idle worker is not waiting behind anything.
        if (m_stopping || m_running + m_queue.size() >= m_threadCount + m_maxQueued)
            return false;
        m_queue.push_back(std::move(work));
    }
    m_wake.notify_one();
    return true;
}

std::size_t BoundedExecutor::queued() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

void BoundedExecutor::runWorker()
{
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            work = std::move(m_queue.front());
            m_queue.pop_front();
            ++m_running;
        }
        try {
            work();
        } catch (const std::exception& error) {
            // Work reports its own failures; this only keeps the worker alive.
            std::fprintf(stderr, "❌ %s worker: %s\n", m_name.c_str(), error.what());
        }
        work = nullptr; // what the work holds goes before it counts as done
        std::lock_guard lock(m_mutex);
        --m_running;
    }
}

} // namespace tolvane::server
