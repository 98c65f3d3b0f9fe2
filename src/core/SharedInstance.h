#pragma once

#include <QtGlobal>

#include <memory>
#include <utility>

namespace tolvane {

// Owns an instance and, while it lives, makes it the one `T::shared()` hands out, so the
// application can create and destroy its services within its own lifetime.
template <typename T>
class SharedInstance {
public:
    explicit SharedInstance(std::unique_ptr<T> instance) : m_instance(std::move(instance))
    {
        Q_ASSERT(m_instance && !s_installed);
        s_installed = m_instance.get();
    }
    ~SharedInstance()
    {
        if (s_installed == m_instance.get())
            s_installed = nullptr;
    }
    SharedInstance(const SharedInstance&) = delete;
    SharedInstance& operator=(const SharedInstance&) = delete;

    // The instance installed now, or null; `shared()` falls back to its own when null.
    static T* installed() { return s_installed; }

    T& operator*() const { return *m_instance; }
    T* operator->() const { return m_instance.get(); }
    T* get() const { return m_instance.get(); }

private:
    std::unique_ptr<T> m_instance;
    static inline T* s_installed = nullptr;
};

} // namespace tolvane
