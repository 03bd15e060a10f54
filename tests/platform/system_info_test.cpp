/*
 * Checks the Linux system-info object against facts taken straight from the process and the C
 * library, then the text helpers. The first test compares the user name with getpwuid of the
 * effective uid, looks accounts up by name, and compares thread ids with gettid from two threads.
 * The conversion test round-trips UTF-16 through UTF-8 and wide strings, and it requires each
 * malformed input to become one replacement character. The formatter test goes through a local
 * variadic wrapper, because vformatWide takes a va_list.
 */
#include "platform/system_info.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <pwd.h>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace ferry::platform;

TEST(SystemInfoLinux, ReportsTheFactsOfThisProcess) {
    auto info = linuxSystemInfo();
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(info->userName(), ferry::text::fromUtf8(pw->pw_name));

    std::u16string sid;
    ASSERT_EQ(info->userIdentifier(u"root", sid), 0);
    EXPECT_EQ(sid, u"S-1-22-1-0");
    // A name with no account and an empty name both return 1; the test does not look at sid after
    // these calls.
    EXPECT_EQ(info->userIdentifier(u"no-such-user-here", sid), 1);
    EXPECT_EQ(info->userIdentifier(u"", sid), 1);

    EXPECT_EQ(baseName(info->executablePath()), "platform_tests");
    EXPECT_EQ(info->threadId(), static_cast<std::uint32_t>(::gettid()));
    std::uint32_t other = 0;
    // The lambda captures other by reference, and join finishes its write before the comparison
    // below reads it.
    std::thread([&] { other = info->threadId(); }).join();
    EXPECT_NE(other, info->threadId());
    EXPECT_TRUE(
        std::regex_match(ferry::text::toUtf8(info->productVersion()), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
}

TEST(TextConversions, RoundTripAndReplaceWhatIsMalformed) {
    const std::u16string text = u"a\u00fc\u20ac\U0001F600z";
    EXPECT_EQ(ferry::text::toUtf8(text), "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80z");
    EXPECT_EQ(ferry::text::fromUtf8(ferry::text::toUtf8(text)), text);
    EXPECT_EQ(ferry::text::fromWide(ferry::text::toWide(text)), text);
    // The text has five characters, and the last needs a surrogate pair in UTF-16. Five wide units
    // means one wchar_t per character here.
    EXPECT_EQ(ferry::text::toWide(text).size(), 5u);

    const struct {
        std::string in;
        std::u16string out;
    } bad[] = {
        {"\xFF", u"\uFFFD"},
        {"a\xC3", u"a\uFFFD"},
        {"\xC0\x80", u"\uFFFD"},
        {"\xE2\x82"
         "b",
         u"\uFFFDb"},
        {"\xED\xA0\x80", u"\uFFFD"},
        {"\xF4\x90\x80\x80", u"\uFFFD"},
    };
    for (const auto& c : bad)
        EXPECT_EQ(ferry::text::fromUtf8(c.in), c.out) << c.in.size();
    // A lone surrogate unit going toward UTF-8 is also replaced rather than encoded as it stands.
    EXPECT_EQ(ferry::text::toUtf8(std::u16string(1, 0xD800)), "\xEF\xBF\xBD");
}

namespace {
int fmt(wchar_t* buf, std::size_t n, bool* cut, const wchar_t* f, ...) {
    va_list a;
    va_start(a, f);
    const int r = ferry::text::vformatWide(buf, n, f, a, cut);
    va_end(a);
    return r;
}
} // namespace

TEST(TextConversions, WideFormattingCutsInsteadOfOverrunning) {
    wchar_t buf[8];
    bool cut = true;
    EXPECT_EQ(fmt(buf, 8, &cut, L"%d-%ls", 42, L"ab"), 5);
    EXPECT_FALSE(cut);
    EXPECT_STREQ(buf, L"42-ab");
    // Ten characters go into eight slots, so seven are kept plus the terminator. The return value
    // is the count written, 7, and cut is set.
    EXPECT_EQ(fmt(buf, 8, &cut, L"%ls", L"0123456789"), 7);
    EXPECT_TRUE(cut);
    EXPECT_STREQ(buf, L"0123456");
    // A narrow argument the C locale cannot convert makes the format fail, not crash.
    EXPECT_EQ(fmt(buf, 8, &cut, L"%s", "\xC3\xBC"), -1);
    // On failure the buffer still holds an empty string, so no half-written text is left in it.
    EXPECT_STREQ(buf, L"");
}
