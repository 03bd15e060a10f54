#include "mac/session.h"

#include <algorithm>

namespace ferry::mac {

NotificationCenter::Token NotificationCenter::addObserver(std::string_view name,
                                                          std::function<void()> callback) {
    const Token token = m_next++;
    m_observers.push_back({token, std::string(name), std::move(callback)});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::erase_if(m_observers, [&](const Observer& o) { return o.token == token; });
}

void NotificationCenter::post(std::string_view name) {
    // Observers may register or leave while one of them runs: deliver to those present at the post,
    // skipping any that left meanwhile.
    std::vector<Token> due;
    for (const Observer& o : m_observers)
        if (o.name == name)
            due.push_back(o.token);
    for (const Token token : due) {
        const auto it = std::find_if(m_observers.begin(), m_observers.end(),
                                     [&](const Observer& o) { return o.token == token; });
        if (it == m_observers.end())
            continue;
        const std::function<void()> callback = it->callback; // the vector may change during the call
        callback();
    }
}

} // namespace ferry::mac
