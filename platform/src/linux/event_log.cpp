#include "platform/event_log.h"

#include "platform/text.h"

#include "process_wide.h"

#include <mutex>
#include <syslog.h>

namespace ferry::platform {

namespace {

// openlog keeps a pointer to the ident: one event at a time, the ident alive until closelog.
std::mutex& syslogMutex() {
    static std::mutex m;
    return m;
}

detail::ProcessWide<IEventLog>& current() {
    static auto* c = new detail::ProcessWide<IEventLog>([]() -> std::shared_ptr<IEventLog> {
        static const auto syslogLog = std::make_shared<SyslogEventLog>();
        return syslogLog;
    });
    return *c;
}

} // namespace

IEventLog& eventLog() {
    if (IEventLog* p = current().fast())
        return *p;
    return *current().get();
}

void setEventLog(std::shared_ptr<IEventLog> log) {
    current().set(std::move(log));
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
