// The event log in use (the system's unless a test replaced it) and the text of an event.
#include "platform/event_log.h"

#include "platform/text.h"

#include "process_wide.h"
#include "system_parts.h"

namespace ferry::platform {

namespace {

detail::ProcessWide<IEventLog>& current() {
    static auto* c = new detail::ProcessWide<IEventLog>(detail::systemEventLog);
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

} // namespace ferry::platform
