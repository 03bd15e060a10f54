#include "platform/event_log.h"

#include "platform/text.h"

#include "linux/process_default.h"

#include <mutex>
#include <syslog.h>

namespace ferry::platform {

namespace {

// openlog keeps a pointer to the ident: one event at a time, the ident alive until closelog.
std::mutex& syslogMutex() {
    static std::mutex m;
    return m;
}

detail::ProcessDefault<IEventLog, SyslogEventLog>& installed() {
    static detail::ProcessDefault<IEventLog, SyslogEventLog> log;
    return log;
}

} // namespace

IEventLog& eventLog() {
    return installed().get();
}

void setEventLog(std::shared_ptr<IEventLog> log) {
    installed().install(std::move(log));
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
