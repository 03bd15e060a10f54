/*
 * Round-trips well-formed text between UTF-16 and UTF-8 with ferry::toUtf8 and ferry::fromUtf8,
 * including the empty string. It then checks each kind of ill-formed input on either side. Each
 * one must become a single replacement character while the characters around it survive.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

TEST(Utf8, ConvertsBothWaysAndReplacesIllFormedInput) {
    struct Case {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    };
    const Case wellFormed[] = {
        {"ASCII", u"/media/usb/report.doc", "/media/usb/report.doc"},
        {"two and three bytes", u"\u00e9t\u00e9 \u20ac", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"empty", u"", ""},
    };
    for (const auto& c : wellFormed) {
        // SCOPED_TRACE adds the case name to any failure reported in this loop iteration.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ferry::toUtf8(c.utf16), c.utf8);
        EXPECT_EQ(ferry::fromUtf8(c.utf8), c.utf16);
    }
    EXPECT_EQ(ferry::toUtf8(u"a\xD800"), "a\xEF\xBF\xBD"); // lone high surrogate at the end
    EXPECT_EQ(ferry::toUtf8(u"\xDC00z"), "\xEF\xBF\xBDz"); // lone low surrogate
    EXPECT_EQ(ferry::fromUtf8("\xC3"), u"\xFFFD");         // cut-off sequence
    EXPECT_EQ(ferry::fromUtf8("\xC0\xAF!"), u"\xFFFD!");   // overlong form
    EXPECT_EQ(ferry::fromUtf8("\xED\xA0\x80"), u"\xFFFD"); // encoded surrogate
    EXPECT_EQ(ferry::fromUtf8("\xFF"
                              "a"),
              u"\xFFFD"
              u"a"); // invalid lead byte
    // The cut-off sequence gives one replacement, not one per byte, and the 'a' that interrupts it
    // is kept.
    EXPECT_EQ(ferry::fromUtf8("\xE2\x82"
                              "a"),
              u"\xFFFD"
              u"a"); // sequence broken by ASCII
}
