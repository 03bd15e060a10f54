#include "platform/event_log.h"

#include "platform/text.h"

#include <mutex>
#include <syslog.h>

namespace ferry::platform {

namespace {

// openlog keeps a pointer to the ident: one event at a time, the ident alive until closelog.
std::mutex& syslogMutex() {
    static std::mutex m;
    return m;
}

std::mutex g_installMutex;
IEventLog* g_current = nullptr;

} // namespace

IEventLog& eventLog() {
    std::lock_guard<std::mutex> lock(g_installMutex);
    if (g_current == nullptr) {
        static SyslogEventLog system;
        return system;
    }
    return *g_current;
}

void setEventLog(std::shared_ptr<IEventLog> log) {
    static std::vector<std::shared_ptr<IEventLog>> keptAlive;
    std::lock_guard<std::mutex> lock(g_installMutex);
    g_current = log.get();
    if (log)
        keptAlive.push_back(std::move(log));
}

std::string eventLogText(std::uint32_t eventId, const std::vector<wstring16>& strings) {
    std::string line = "event " + std::to_string(eventId) + ":";
    for (const wstring16& s : strings) {
        line += ' ';
        line += text::toUtf8(s);
    }
    return line;
}

void SyslogEventLog::reportWarning(std::u16string_view source, std::uint16_t /*category*/,
                                   std::uint32_t eventId, const std::vector<wstring16>& strings) {
    try {
        const std::string ident = text::toUtf8(source);
        const std::string line = eventLogText(eventId, strings);
        std::lock_guard<std::mutex> lock(syslogMutex());
        openlog(ident.c_str(), LOG_PID, LOG_USER);
        syslog(LOG_WARNING, "%s", line.c_str());
        closelog();
    } catch (...) {
        // An event that cannot be composed is dropped; the event log never fails its caller.
    }
}

} // namespace ferry::platform
