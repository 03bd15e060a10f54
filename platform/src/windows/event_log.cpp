#include "platform/event_log.h"

#include "platform/text.h"

#include "system_parts.h"
#include "win_util.h"

namespace ferry::platform {

namespace {

// Warning events in the system's application event log, under the given source.
class WindowsEventLog final : public IEventLog {
public:
    void reportWarning(std::u16string_view source, std::uint16_t category, std::uint32_t eventId,
                       const std::vector<wstring16>& strings) override {
        try {
            const std::wstring name(source.begin(), source.end());
            HANDLE log = ::RegisterEventSourceW(nullptr, name.c_str());
            if (log == nullptr)
                return;
            std::vector<std::wstring> texts;
            for (const auto& s : strings)
                texts.emplace_back(s.begin(), s.end());
            std::vector<LPCWSTR> pointers;
            for (const auto& t : texts)
                pointers.push_back(t.c_str());
            ::ReportEventW(log, EVENTLOG_WARNING_TYPE, category, eventId, nullptr,
                           static_cast<WORD>(pointers.size()), 0, pointers.empty() ? nullptr : pointers.data(),
                           nullptr);
            ::DeregisterEventSource(log);
        } catch (...) {
            // An event that cannot be composed is dropped; the event log never fails its caller.
        }
    }
};

} // namespace

std::shared_ptr<IEventLog> detail::systemEventLog() {
    static const auto log = std::make_shared<WindowsEventLog>();
    return log;
}

} // namespace ferry::platform
