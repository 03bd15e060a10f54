// The clock and time zone facts that time stamps are made from. A seam so that tests can fix the time
// and the zone.
#pragma once

#include <cstdint>
#include <ctime>

namespace ferry::platform {

class Clock {
public:
    virtual ~Clock() = default;

    // Seconds since 1970-01-01 00:00:00 UTC.
    virtual std::int64_t now() const = 0;

    // The local time of day and date of a moment, daylight saving applied as the zone says.
    virtual bool toLocalTime(std::int64_t seconds, std::tm& local) const = 0;

    // The zone's standard bias: the minutes that are added to local standard time to give UTC, daylight
    // saving not included (480 on the US west coast, -330 in India, 0 for UTC).
    virtual bool standardBiasMinutes(std::int32_t& bias) const = 0;
};

// The system clock and the process's time zone (TZ, /etc/localtime).
class SystemClock final : public Clock {
public:
    std::int64_t now() const override;
    bool toLocalTime(std::int64_t seconds, std::tm& local) const override;
    bool standardBiasMinutes(std::int32_t& bias) const override;
};

const Clock& systemClock();

// The local time of a moment in the zone as the process first read it (the C library's localtime_r):
// for stamps made by the thousand, where SystemClock::toLocalTime would look at the zone each time.
bool localTimeOf(std::int64_t seconds, std::tm& local);

} // namespace ferry::platform
