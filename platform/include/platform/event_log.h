// The system event log: warnings that an administrator should see outside the program's own log.
// On Linux an event goes to syslog(3) at LOG_WARNING with the event source as the ident; the text carries
// the event id and the insertion strings.
#pragma once

#include "platform/types.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ferry::platform {

class IEventLog {
public:
    virtual ~IEventLog() = default;
    // One warning event of `source` with its category, id and insertion strings.
    virtual void reportWarning(std::u16string_view source, std::uint16_t category, std::uint32_t eventId,
                               const std::vector<wstring16>& strings) = 0;
};

// The event log of this process: syslog unless setEventLog installed another (tests; nullptr: back to
// syslog). Earlier instances stay alive until the process ends.
IEventLog& eventLog();
void setEventLog(std::shared_ptr<IEventLog> log);

// The syslog(3) implementation.
class SyslogEventLog : public IEventLog {
public:
    void reportWarning(std::u16string_view source, std::uint16_t category, std::uint32_t eventId,
                       const std::vector<wstring16>& strings) override;
};

// The text that SyslogEventLog writes for one event, e.g. "event 128: 01A0".
std::string eventLogText(std::uint32_t eventId, const std::vector<wstring16>& strings);

} // namespace ferry::platform
