// A process-wide implementation of one platform interface that tests may replace: the default until
// install() is given another one (nullptr: back to the default). Installed instances stay alive until
// the process ends, so a caller holding a reference never sees one vanish.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace ferry::platform::detail {

template <class Interface, class Default> class ProcessDefault {
public:
    Interface& get() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_current != nullptr ? *m_current : m_default;
    }
    void install(std::shared_ptr<Interface> replacement) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current = replacement.get();
        if (replacement)
            m_keptAlive.push_back(std::move(replacement));
    }

private:
    std::mutex m_mutex;
    Default m_default;
    Interface* m_current = nullptr;
    std::vector<std::shared_ptr<Interface>> m_keptAlive;
};

} // namespace ferry::platform::detail
