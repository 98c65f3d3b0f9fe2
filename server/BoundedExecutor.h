#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::server {

// A fixed number of worker threads with a queue of bounded length: work that finds every worker
// busy and `maxQueued` pieces already waiting is refused at once instead of piling up, so the
// caller can answer "busy".
class BoundedExecutor {
public:
    BoundedExecutor(std::string name, int threads, std::size_t maxQueued);
    ~BoundedExecutor(); // shutdown()

    // Drops the work still queued, waits for the running work, and refuses everything after.
    void shutdown();

    BoundedExecutor(const BoundedExecutor&) = delete;
    BoundedExecutor& operator=(const BoundedExecutor&) = delete;

    // False (and `work` dropped unrun) when the queue is full or the executor is stopping.
    bool trySubmit(std::function<void()> work);

    std::size_t queued() const;

private:
    void runWorker();

    const std::string m_name;
    const std::size_t m_threadCount;
    const std::size_t m_maxQueued;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    std::size_t m_running = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace tolvane::server
