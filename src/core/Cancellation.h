#pragma once

#include <atomic>
#include <memory>

namespace tolvane {

// Cooperative cancellation: the owner of a task keeps the CancellationSource and hands
// tokens to the work, which checks isCancelled() at its cancellation points.
class CancellationToken {
public:
    CancellationToken() = default;
    bool isCancelled() const { return m_flag && m_flag->load(std::memory_order_acquire); }

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<std::atomic<bool>> flag) : m_flag(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> m_flag;
};

class CancellationSource {
public:
    CancellationSource() : m_flag(std::make_shared<std::atomic<bool>>(false)) {}
    CancellationToken token() const { return CancellationToken(m_flag); }
    void cancel() { m_flag->store(true, std::memory_order_release); }
    bool isCancelled() const { return m_flag->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

} // namespace tolvane
