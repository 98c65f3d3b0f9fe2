#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane::speech {

// A fixed set of worker threads for the data-parallel loops of inference. Workers spin briefly
// between loops (the decoder runs dozens of short loops per token) and then sleep.
class ThreadPool {
public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return static_cast<int>(m_workers.size()) + 1; }

    // Runs task(i) for every i in [0, count) on the pool and the calling thread; returns when all
    // are done. Tasks must not throw.
    void parallelFor(int count, const std::function<void(int)>& task);

    // Splits [0, total) into one contiguous range per thread: task(begin, end).
    void parallelRanges(int total, const std::function<void(int, int)>& task);

private:
    void workerLoop();
    void runTasks();

    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<uint64_t> m_generation{0};
    // Task count (high half) and next index (low half) in one word, so that a claim always sees
    // the count of the loop it belongs to.
    std::atomic<uint64_t> m_claim{0};
    std::atomic<int> m_done{0}; // tasks finished in the current loop
    std::atomic<bool> m_stop{false};
    std::atomic<const std::function<void(int)>*> m_task{nullptr};
};

} // namespace tolvane::speech
