/*
 * Tests the builder that writes an encrypted file's XML header as UTF-16LE. A FixedClock and a
 * version callback go in through HeaderEnvironment. generateFileHeaderProperties fixes the name,
 * alignment and time stamp, setKeyXML supplies the wrapped-keys element, and createXML then
 * assembles the bytes. The checks cover the version and time-stamp helpers, an exact byte-for-byte
 * header, a size field that must state the header's own length, file names escaped and read back
 * through pugixml, and failure when the clock gives no local time.
 */
#include "container/rsfp_file_header.h"

#include "container/container_support.h"
#include "container/file_format.h"
#include "platform/text.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

using ferry::container::CRSFPFileHeader;
using ferry::container::HeaderEnvironment;

using namespace test_support;

namespace {

// The environment keeps the clock's address, so the clock must outlive every builder made from it;
// the version is captured by value, so the callback owns its own copy.
HeaderEnvironment fixedEnvironment(const FixedClock& clock, std::u16string version = u"8.2.1.0") {
    return HeaderEnvironment{&clock, [version] { return version; }};
}

// A wrapped-keys element as the key handler writes it, padded to a chosen length by its hash text.
ByteBuffer keyXml(std::size_t hashChars = 44) {
    // The hash text is the only part whose length varies, so each extra character adds two bytes
    // to the finished header.
    return utf16le(u"<WrappedKeys iv=\"oKGio6SlpqeoqaqrrK2urw==\" hash=\"" + std::u16string(hashChars, u'Q') +
                   u"\"><Password hashmethod=\"kdf2\"><wrappedkey>9xlEbrCDKHeziZgMWxzuXA==</wrappedkey>"
                   u"</Password></WrappedKeys>\r\n");
}

ByteBuffer build(const CRSFPFileHeader& builder) {
    // Starting non-empty shows that createXML replaces the buffer's contents; EXPECT rather than
    // ASSERT lets the helper still return the bytes.
    ByteBuffer out{1, 2, 3}; // replaced, not appended to
    EXPECT_EQ(builder.createXML(out), S_OK);
    return out;
}

} // namespace

TEST(HeaderBuilder, VersionAttributeTakesThreeFieldsOrGivesXxx) {
    // Only three or more dot-separated fields give a version, and only the first three are kept;
    // the spaced inputs pin the exact results listed, including how spaces around dots are dropped
    // or kept.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"8.2.1.0", u"8.2.1"}, {u"8.2.1", u"8.2.1"},      {u"8.2", u"x.x.x"},
        {u"", u"x.x.x"},        {u"8. 2. 1. 0", u"8.2.1"}, {u"1 0. 2 0. 3 0.4", u"10.2 0. 3 0"},
    };
    for (const auto& [product, attribute] : cases)
        EXPECT_EQ(CRSFPFileHeader::versionAttribute(product), attribute);
}

TEST(HeaderBuilder, TimeStampCarriesTheStandardBiasWithItsSign) {
    struct Case {
        std::int32_t bias;
        bool known;
        std::u16string stamp;
    };
    // The bias is in minutes and its sign is inverted in the text: 480 gives UT-0800, 210 gives
    // -0330, -765 (12 hours 45) gives +1245, and zero is written with a minus.
    const Case cases[] = {
        {480, true, u"Fri, 10 Jul 2009 16:11:20 UT-0800"},
        {-60, true, u"Fri, 10 Jul 2009 16:11:20 UT+0100"},
        {210, true, u"Fri, 10 Jul 2009 16:11:20 UT-0330"},
        {0, true, u"Fri, 10 Jul 2009 16:11:20 UT-0000"},
        {-330, true, u"Fri, 10 Jul 2009 16:11:20 UT+0530"},
        {-765, true, u"Fri, 10 Jul 2009 16:11:20 UT+1245"},
        {480, false, u"Fri, 10 Jul 2009 16:11:20 "}, // zone unknown: no zone text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bias);
        FixedClock clock(c.bias, c.known);
        CRSFPFileHeader builder(fixedEnvironment(clock));
        wstring16 stamp;
        ASSERT_EQ(builder.getRFC822FormatTimeStamp(u"Fri Jul 10 16:11:20 2009", stamp), S_OK);
        EXPECT_EQ(stamp, c.stamp);
        // The same stamp must also come out of the full property step through the clock, and
        // getTimeStamp returns what that step stored.
        ASSERT_EQ(builder.generateFileHeaderProperties(u"a.txt", u"512"), S_OK);
        EXPECT_EQ(builder.getTimeStamp(), c.stamp);
    }
    CRSFPFileHeader builder;
    wstring16 stamp;
    // Malformed ctime text fails: both a trailing newline and a truncated string give E_FAIL.
    EXPECT_EQ(builder.getRFC822FormatTimeStamp(u"Fri Jul 10 16:11:20 2009\n", stamp), E_FAIL);
    EXPECT_EQ(builder.getRFC822FormatTimeStamp(u"Fri Jul 10", stamp), E_FAIL);
}

TEST(HeaderBuilder, CtimeTextIsEnglishWithZeroPaddedDay) {
    std::tm t{};
    // tm_year counts from 1900, so 126 is 2026; day 6 must print zero-padded as 06.
    t.tm_year = 126, t.tm_mon = 0, t.tm_mday = 6, t.tm_wday = 2, t.tm_hour = 7, t.tm_min = 5, t.tm_sec = 9;
    EXPECT_EQ(CRSFPFileHeader::ctimeText(t), u"Tue Jan 06 07:05:09 2026");
    // 1900 + 10000 = 11900 has five digits, which would make the text 25 characters, so the result
    // is empty.
    t.tm_year = 10000; // a five-digit year does not fit the 24 characters
    EXPECT_EQ(CRSFPFileHeader::ctimeText(t), u"");
}

TEST(HeaderBuilder, BuildsTheHeaderTextByteForByte) {
    FixedClock clock(480);
    CRSFPFileHeader builder(fixedEnvironment(clock));
    ASSERT_EQ(builder.generateFileHeaderProperties(u"report.doc", u"512"), S_OK);
    ASSERT_EQ(builder.setKeyXML(keyXml()), S_OK);
    const auto header = build(builder);
    // 0x3DC is 988 bytes, 494 UTF-16 characters, and the size comment inside the header states
    // that same number.
    const std::u16string expected =
        u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><!--KVTRSFileHeaderSize=0x000003DC-->"
        u"<KVTEncryptedDataFile version=\"8.2.1\"><FileInformation><filename>report.doc</filename>"
        u"<created>Fri, 10 Jul 2009 16:11:20 UT-0800</created></FileInformation>"
        u"<AlignmentLength>512</AlignmentLength><WrappedKeys iv=\"oKGio6SlpqeoqaqrrK2urw==\" hash=\"" +
        std::u16string(44, u'Q') +
        u"\"><Password hashmethod=\"kdf2\"><wrappedkey>9xlEbrCDKHeziZgMWxzuXA==</wrappedkey></Password>"
        u"</WrappedKeys>\r\n</KVTEncryptedDataFile>\r\n";
    EXPECT_EQ(fromUtf16le(header), expected);
    EXPECT_EQ(header.size(), 0x3DCu);
}

TEST(HeaderBuilder, SizeFieldStatesTheHeadersOwnLength) {
    // The key XML's length steers H: 1186 bytes must read 000004A2.
    FixedClock clock;
    CRSFPFileHeader builder(fixedEnvironment(clock));
    ASSERT_EQ(builder.generateFileHeaderProperties(u"report.doc", u"512"), S_OK);
    // 1186 - 988 = 198 extra bytes, which is 99 more hash characters, so the hash text is 143
    // characters long and the header comes to 1186 bytes, 0x4A2.
    ASSERT_EQ(builder.setKeyXML(keyXml(44 + (1186 - 0x3DC) / 2)), S_OK);
    const auto header = build(builder);
    ASSERT_EQ(header.size(), 1186u);
    const auto text = fromUtf16le(header);
    // The 65 prolog characters end just after the 0x, so the eight hex digits start at position
    // 65.
    EXPECT_EQ(text.substr(0, 65), ferry::format::kProlog);
    EXPECT_EQ(text.substr(65, 11), u"000004A2-->");
    EXPECT_TRUE(text.ends_with(u"</KVTEncryptedDataFile>\r\n"));
    // Exactly two line breaks: after the wrapped keys and after the root's end tag.
    EXPECT_EQ(std::count(text.begin(), text.end(), u'\n'), 2);
    EXPECT_EQ(std::count(text.begin(), text.end(), u'\r'), 2);
}

TEST(HeaderBuilder, FileNamesAreEscapedAndReadBack) {
    FixedClock clock;
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"a & b <c>.doc", u"a & b <c>.doc"},
        {u"quote\"'.txt", u"quote\"'.txt"},
        {u"\u00e9t\u00e9 \U0001F600.txt", u"\u00e9t\u00e9 \U0001F600.txt"},
        {u"", u""},
        // Line breaks stay out of the header's own line structure; characters XML cannot carry are replaced.
        {u"two\r\nlines\t.txt", u"two\r\nlines\t.txt"},
        {u"bell\x07.txt", u"bell\uFFFD.txt"},
    };
    for (const auto& [name, readBack] : cases) {
        SCOPED_TRACE(ferry::text::toUtf8(name));
        CRSFPFileHeader builder(fixedEnvironment(clock));
        ASSERT_EQ(builder.generateFileHeaderProperties(name, u"4096"), S_OK);
        ASSERT_EQ(builder.setKeyXML(keyXml()), S_OK);
        const auto header = build(builder);
        const auto text = fromUtf16le(header);
        // The name itself holds a CR and a LF, yet the raw text still has only two of each, so
        // they must be written escaped; parsing gives them back.
        EXPECT_EQ(std::count(text.begin(), text.end(), u'\n'), 2);
        EXPECT_EQ(std::count(text.begin(), text.end(), u'\r'), 2);
        pugi::xml_document doc;
        // A successful pugixml parse shows that the escaped header is well-formed XML in UTF-16LE.
        ASSERT_TRUE(
            doc.load_buffer(header.data(), header.size(), pugi::parse_default, pugi::encoding_utf16_le));
        const auto root = doc.child("KVTEncryptedDataFile");
        EXPECT_STREQ(root.child("FileInformation").child("filename").child_value(),
                     ferry::text::toUtf8(readBack).c_str());
        EXPECT_STREQ(root.child("AlignmentLength").child_value(), "4096");
        EXPECT_STREQ(root.child("WrappedKeys").child("Password").attribute("hashmethod").value(), "kdf2");
    }
}

TEST(HeaderBuilder, FailsWithoutATimeStamp) {
    // Both local time and bias report failure, so no time stamp can be made.
    class BrokenClock final : public ferry::platform::Clock {
    public:
        std::int64_t now() const override { return 0; }
        bool toLocalTime(std::int64_t, std::tm&) const override { return false; }
        bool standardBiasMinutes(std::int32_t&) const override { return false; }
    } broken;
    CRSFPFileHeader builder(HeaderEnvironment{&broken, [] { return std::u16string(u"1.0.0.0"); }});
    EXPECT_EQ(builder.generateFileHeaderProperties(u"a.txt", u"512"), E_FAIL);
}
