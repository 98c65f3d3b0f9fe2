#pragma once

#include <QFuture>
#include <QPromise>

#include <atomic>
#include <memory>

namespace tolvane {

namespace detail {
struct CancellationState {
    CancellationState() { cancelled.start(); }
    std::atomic<bool> flag{false};
    QPromise<void> cancelled; // finished by the cancel, on the owner's thread
};
} // namespace detail

// Cooperative cancellation: the owner of a task keeps the CancellationSource and hands
// tokens to the work, which checks isCancelled() at its cancellation points (from any
// thread) or awaits whenCancelled() next to its own work.
class CancellationToken {
public:
    CancellationToken() = default;
    bool isCancelled() const { return m_state && m_state->flag.load(std::memory_order_acquire); }
    // False for a default token, which is never cancelled.
    bool canBeCancelled() const { return m_state != nullptr; }
    // Finishes when the source cancels (only meaningful when canBeCancelled()).
    QFuture<void> whenCancelled() const { return m_state ? m_state->cancelled.future() : QFuture<void>(); }

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::CancellationState> m_state;
};

class CancellationSource {
public:
    CancellationSource() : m_state(std::make_shared<detail::CancellationState>()) {}
    CancellationToken token() const { return CancellationToken(m_state); }
    void cancel()
    {
        if (!m_state->flag.exchange(true, std::memory_order_acq_rel))
            m_state->cancelled.finish();
    }
    bool isCancelled() const { return m_state->flag.load(std::memory_order_acquire); }

private:
    std::shared_ptr<detail::CancellationState> m_state;
};

} // namespace tolvane
