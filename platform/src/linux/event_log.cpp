#include "platform/event_log.h"

#include "platform/text.h"

#include "system_parts.h"

#include <mutex>
#include <syslog.h>

namespace ferry::platform {

namespace {

// openlog keeps a pointer to the ident: one event at a time, the ident alive until closelog.
std::mutex& syslogMutex() {
    static std::mutex m;
    return m;
}

} // namespace

std::shared_ptr<IEventLog> detail::systemEventLog() {
    static const auto syslogLog = std::make_shared<SyslogEventLog>();
    return syslogLog;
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
