/*
 * Checks the layout arithmetic of ferry::format against tables of worked values. It covers where
 * content starts after a header, the zero filler and 8-byte trailer, the pad count, the
 * eight-digit hex size field, which alignments are usable, and the name left after dropping
 * ".xml".
 */
#include "container/file_format.h"

#include <gtest/gtest.h>

namespace format = ferry::format;

TEST(FileFormat, ContentStartsOnTheFirstAlignmentBoundaryAfterHeaderAndTrailer) {
    struct Case {
        std::uint64_t header;
        std::uint32_t alignment;
        std::uint64_t filler, content;
    };
    // For H=1186 and S=512, H + 8 is 1194. The next multiple of 512 is 1536, so the filler is 342.
    // For H=1017, 1025 rounds to 1536, giving a filler of 511. For H=1186 and S=16, 1194 rounds to
    // 1200, giving a filler of 6.
    const Case cases[] = {
        {1186, 512, 342, 1536}, // trailer at 1528
        {1016, 512, 0, 1024},   // H + 8 fills the sector exactly: no filler
        {1000, 512, 16, 1024},  {1017, 512, 511, 1536}, {3000, 2048, 1088, 4096}, {1186, 16, 6, 1200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "H=" << c.header << " S=" << c.alignment);
        EXPECT_EQ(format::fillerLength(c.header, c.alignment), c.filler);
        EXPECT_EQ(format::contentOffset(c.header, c.alignment), c.content);
        const auto rest = format::fillerAndTrailer(c.header, c.alignment, 0x0A);
        ASSERT_EQ(rest.size(), c.filler + 8);
        // The trailer's first byte is the pad count passed in, 0x0A here, and its other seven
        // bytes are zero.
        ByteBuffer expectedTrailer = {0x0A, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(ByteBuffer(rest.end() - 8, rest.end()), expectedTrailer);
        EXPECT_TRUE(std::all_of(rest.begin(), rest.end() - 8, [](std::uint8_t b) { return b == 0; }));
    }
}

TEST(FileFormat, PadCountCompletesTheLastChunkToWholeBlocks) {
    // The size is rounded up to 16. 1000 becomes 1008, so the pad is 8. 17 becomes 32, so the pad
    // is 15. 0 stays 0.
    const std::pair<std::uint64_t, std::uint16_t> cases[] = {{1000, 8}, {1024, 0}, {16, 0},
                                                             {17, 15},  {1, 15},   {0, 0}};
    for (const auto& [size, pad] : cases)
        EXPECT_EQ(format::padCount(size), pad) << size;
}

TEST(FileFormat, SizeFieldIsEightHexDigitsOrNothing) {
    // 1186 is 0x4A2. The flag picks the letter case, and a size above 32 bits has no field.
    EXPECT_EQ(format::sizeDigits(1186, true), u"000004A2");
    EXPECT_EQ(format::sizeDigits(1186, false), u"000004a2");
    EXPECT_EQ(format::sizeDigits(0xFFFFFFFFull, true), u"FFFFFFFF");
    EXPECT_EQ(format::sizeDigits(0x100000000ull, true), std::nullopt);
}

TEST(FileFormat, UsableAlignmentsArePositiveMultiplesOf16UpToOneMebibyte) {
    // 1 << 20 is the largest usable value. 100 and 513 are not multiples of 16.
    for (std::int64_t s : {16LL, 512LL, 2048LL, 4096LL, 1LL << 20})
        EXPECT_TRUE(format::isUsableAlignment(s)) << s;
    for (std::int64_t s : {0LL, -1LL, -512LL, 100LL, 513LL, (1LL << 20) + 16, 1LL << 40})
        EXPECT_FALSE(format::isUsableAlignment(s)) << s;
}

TEST(FileFormat, PlaintextNameDropsAFinalXmlInAnyCase) {
    // Only a final ".xml", in any letter case, is dropped. A bare "xml" stays, ".xml" leaves an
    // empty name, and an inner ".xml" stays.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"Notes.XML", u"Notes"},
        {u"report.doc.xml", u"report.doc"},
        {u"a.Xml", u"a"},
        {u"plain.txt", u"plain.txt"},
        {u"xml", u"xml"},
        {u".xml", u""},
        {u"a.xml.txt", u"a.xml.txt"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(format::plaintextName(in), out);
}
