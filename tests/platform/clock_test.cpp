#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets TZ for the scope of one check and puts the old value back.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> m_old;
};

} // namespace

TEST(SystemClock, StandardBiasLeavesDaylightSavingOut) {
    struct Case {
        const char* zone;
        std::int32_t bias;
    };
    const Case cases[] = {
        {"UTC0", 0},
        {"PST8PDT,M3.2.0,M11.1.0", 480},        // summer time in July
        {"IST-5:30", -330},                     // half-hour zone east of Greenwich
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", -600}, // summer time in January
        {"NST3:30NDT,M3.2.0,M11.1.0", 210},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ScopedZone zone(c.zone);
        std::int32_t bias = 12345;
        ASSERT_TRUE(ferry::platform::systemClock().standardBiasMinutes(bias));
        EXPECT_EQ(bias, c.bias);
    }
}

TEST(SystemClock, LocalTimeFollowsTheZone) {
    ScopedZone zone("IST-5:30");
    std::tm local{};
    ASSERT_TRUE(ferry::platform::systemClock().toLocalTime(1247242280, local)); // 2009-07-10 16:11:20 UTC
    EXPECT_EQ(local.tm_hour, 21);
    EXPECT_EQ(local.tm_min, 41);
    EXPECT_EQ(local.tm_wday, 5);
}
