// One process-wide instance of an interface that tests may replace. Replaced instances stay alive until
// the process ends, so a caller on another thread never sees the object it is using vanish; the holder
// itself is never destroyed, as code may still use it during static destruction.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace ferry::platform::detail {

template <class T> class ProcessWide {
public:
    using Factory = std::shared_ptr<T> (*)();
    explicit ProcessWide(Factory makeDefault) : m_makeDefault(makeDefault) {}

    // The current instance without taking the lock; null until the first get() or set().
    T* fast() const noexcept { return m_fast.load(std::memory_order_acquire); }

    std::shared_ptr<T> get() {
        std::lock_guard lock(m_mutex);
        if (!m_current)
            install(m_makeDefault());
        return m_current;
    }

    // nullptr: back to the default.
    void set(std::shared_ptr<T> instance) {
        std::lock_guard lock(m_mutex);
        if (m_current)
            m_retired.push_back(std::move(m_current));
        install(instance ? std::move(instance) : m_makeDefault());
    }

private:
    void install(std::shared_ptr<T> instance) {
        m_current = std::move(instance);
        m_fast.store(m_current.get(), std::memory_order_release);
    }

    Factory m_makeDefault;
    std::mutex m_mutex;
    std::shared_ptr<T> m_current;
    std::vector<std::shared_ptr<T>> m_retired;
    std::atomic<T*> m_fast{nullptr};
};

} // namespace ferry::platform::detail
