#include "platform/clock.h"

#include <algorithm>

namespace ferry::platform {

std::int64_t SystemClock::now() const {
    return static_cast<std::int64_t>(::time(nullptr));
}

bool SystemClock::toLocalTime(std::int64_t seconds, std::tm& local) const {
    ::tzset();
    const auto t = static_cast<std::time_t>(seconds);
    return ::localtime_r(&t, &local) != nullptr;
}

bool SystemClock::standardBiasMinutes(std::int32_t& bias) const {
    // Daylight saving only ever moves clocks forward, so the standard offset is the smaller of the
    // offsets in mid-January and mid-July (which one is summer depends on the hemisphere).
    ::tzset();
    std::tm now{};
    const std::time_t t = ::time(nullptr);
    if (::localtime_r(&t, &now) == nullptr)
        return false;
    long offsets[2] = {};
    const int months[2] = {0, 6};
    for (int i = 0; i < 2; ++i) {
        std::tm probe{};
        probe.tm_year = now.tm_year;
        probe.tm_mon = months[i];
        probe.tm_mday = 15;
        probe.tm_hour = 12;
        probe.tm_isdst = -1;
        const std::time_t when = ::mktime(&probe);
        std::tm local{};
        if (when == static_cast<std::time_t>(-1) || ::localtime_r(&when, &local) == nullptr)
            return false;
        offsets[i] = local.tm_gmtoff;
    }
    bias = static_cast<std::int32_t>(-std::min(offsets[0], offsets[1]) / 60);
    return true;
}

bool localTimeOf(std::int64_t seconds, std::tm& local) {
    const auto t = static_cast<std::time_t>(seconds);
    return ::localtime_r(&t, &local) != nullptr;
}

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

} // namespace ferry::platform
