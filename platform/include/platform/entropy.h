// Entropy sources of the operating system, behind a small interface so that tests can make a source
// fail and see the next one used. systemEntropy() is the real one.
#pragma once

#include <cstdint>
#include <span>

namespace ferry::platform {

// The local date and time as eight 16-bit fields, in this order.
struct LocalTime {
    std::uint16_t year;
    std::uint16_t month;     // 1..12
    std::uint16_t dayOfWeek; // 0 = Sunday
    std::uint16_t day;       // 1..31
    std::uint16_t hour;
    std::uint16_t minute;
    std::uint16_t second;
    std::uint16_t milliseconds;
};

class IEntropySource {
public:
    enum class Result {
        Ok,          // the whole buffer was filled
        Unavailable, // the source cannot be reached at all
        Failed,      // the source was reached but did not deliver
    };

    virtual ~IEntropySource() = default;

    // The system's cryptographic generator (getrandom(2)).
    virtual Result systemRandom(std::span<std::uint8_t> out) = 0;
    // The random device (/dev/urandom).
    virtual Result deviceRandom(std::span<std::uint8_t> out) = 0;

    // Clock and identifier facts for the last-resort source.
    virtual std::uint32_t tickCount() = 0; // milliseconds of a monotonic clock
    virtual std::uint32_t threadId() = 0;
    virtual std::uint32_t processId() = 0;
    virtual LocalTime localTime() = 0;
};

// The operating system's sources. Lives for the whole process.
IEntropySource& systemEntropy();

} // namespace ferry::platform
