/*
 * Reads the Windows clock: the current time in seconds since 1970, its local calendar form, and
 * the standard-time offset of the time zone. systemClock returns one shared instance.
 */
#include "platform/clock.h"

#include "win_util.h"

#include <ctime>

namespace ferry::platform {

std::int64_t SystemClock::now() const {
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool SystemClock::toLocalTime(std::int64_t seconds, std::tm& local) const {
    const auto t = static_cast<std::time_t>(seconds);
    return ::localtime_s(&local, &t) == 0;
}

bool SystemClock::standardBiasMinutes(std::int32_t& bias) const {
    TIME_ZONE_INFORMATION tz{};
    if (::GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID)
        return false;
    // Bias is UTC minus local time in minutes, so adding StandardBias gives the offset that
    // applies in standard time.
    bias = static_cast<std::int32_t>(tz.Bias + tz.StandardBias);
    return true;
}

bool localTimeOf(std::int64_t seconds, std::tm& local) {
    const auto t = static_cast<std::time_t>(seconds);
    return ::localtime_s(&local, &t) == 0;
}

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

} // namespace ferry::platform
