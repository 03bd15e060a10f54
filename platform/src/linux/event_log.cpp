#include "platform/event_log.h"

#include "linux/utf8_internal.h"

#include <atomic>
#include <mutex>
#include <syslog.h>

namespace ferry::platform {

namespace {

std::atomic<IEventLog*> g_override{nullptr};

SyslogEventLog& systemLog() {
    static SyslogEventLog log;
    return log;
}

// openlog keeps a pointer to the ident; one event at a time, ident alive until closelog.
std::mutex& syslogMutex() {
    static std::mutex m;
    return m;
}

} // namespace

IEventLog& eventLog() {
    IEventLog* log = g_override.load();
    return log != nullptr ? *log : systemLog();
}

void setEventLog(IEventLog* log) {
    g_override.store(log);
}

std::string eventLogText(std::uint32_t eventId, const std::vector<wstring16>& strings) {
    std::string text = "event " + std::to_string(eventId) + ":";
    for (const wstring16& s : strings) {
        std::string utf8;
        if (!detail::utf16ToUtf8(s, utf8))
            utf8 = "?";
        text += ' ';
        text += utf8;
    }
    return text;
}

void SyslogEventLog::reportWarning(std::u16string_view source, std::uint16_t /*category*/,
                                   std::uint32_t eventId, const std::vector<wstring16>& strings) {
    try {
        std::string ident;
        if (!detail::utf16ToUtf8(source, ident))
            ident = "ferry";
        const std::string text = eventLogText(eventId, strings);
        std::lock_guard<std::mutex> lock(syslogMutex());
        openlog(ident.c_str(), LOG_PID, LOG_USER);
        syslog(LOG_WARNING, "%s", text.c_str());
        closelog();
    } catch (...) {
        // An event that cannot be composed is dropped; the event log never fails its caller.
    }
}

} // namespace ferry::platform
