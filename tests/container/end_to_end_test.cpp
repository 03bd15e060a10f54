/*
 * Drives the whole writer-to-reader path. CRSFileParser builds a header, layOut enciphers content
 * around it, and decryptWithReader opens the result with a password. One test compares a header
 * built from a fixed clock and version string against a stored golden file byte for byte. Another
 * opens the stored files of both writers and checks a password differing only in letter case is
 * refused. The last round-trips many content sizes, key lengths, hash choices and alignments
 * through a temporary file.
 */
#include "container/container_reader_support.h"
#include "container/container_support.h"
#include "container/rs_file_parser.h"
#include "crypto/file_cipher.h"

#include <gtest/gtest.h>

using ferry::container::CRSFileParser;
using ferry::container::HeaderEnvironment;

using namespace test_support;

namespace {

class EndToEnd : public ::testing::Test {
protected:
    // Runs once, before any test of the suite.
    static void SetUpTestSuite() { ASSERT_EQ(setupTAMR(), S_OK); }
    TempDir m_dir;
    FakeVolumes m_volumes{512};
};

// Byte i is (i * 13 + 1) mod 256: byte 0 is 1, byte 1 is 14, and byte 20 is 261 & 0xFF = 5.
ByteBuffer pattern(std::size_t n) {
    ByteBuffer out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((i * 13 + 1) & 0xFF);
    return out;
}

} // namespace

TEST_F(EndToEnd, WriterMakesTheGoldenFileByteForByte) {
    FixedClock clock(480);
    // The fixed clock and version string make the header the same on every run, which the byte
    // comparison needs.
    CRSFileParser parser(HeaderEnvironment{&clock, [] { return std::u16string(u"8.2.1.0"); }});
    ByteBuffer header;
    ASSERT_EQ(parser.createXML(u"/media/usb/x", goldenFileName(), passwordRequest({goldenPassword()}),
                               goldenFEK(), goldenIV(), header, u"512", 0),
              S_OK);
    const auto plaintext = readFile(dataFile("golden_plaintext.bin"));
    ASSERT_EQ(plaintext.size(), 1000u);
    const auto file = layOut(header, 512, plaintext, goldenFEK());
    const auto golden = readFile(dataFile("windows_golden.bin"));
    // Comparing the header as text first gives a readable difference before the whole-file check.
    EXPECT_EQ(fromUtf16le(header), fromUtf16le(std::span(golden.data(), header.size())));
    EXPECT_EQ(file, golden);
}

TEST_F(EndToEnd, ReaderOpensTheGoldenFilesOfBothWriters) {
    const auto plaintext = readFile(dataFile("golden_plaintext.bin"));
    for (const char* name : {"windows_golden.bin", "mac_golden.bin"}) {
        SCOPED_TRACE(name);
        const auto opened = decryptWithReader(dataFile(name), goldenPassword(), m_volumes);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(ByteBuffer(opened->begin(), opened->end()), plaintext);
        // A password that differs only in the case of its first letter must not open the file.
        EXPECT_FALSE(decryptWithReader(dataFile(name), u"pa55 w\u00f6rd", m_volumes).has_value());
    }
}

TEST_F(EndToEnd, FilesOfEverySizeKeyLengthAndAlignmentRoundTrip) {
    struct Case {
        std::size_t size;
        std::size_t fekBytes;
        std::uint32_t alignment;
        int hashChoice;
    };
    // Sizes sit around block and chunk edges: 15/16/17, 511/512/513, 0, and several-chunk contents
    // at larger alignments.
    const Case cases[] = {
        {1, 16, 512, 0},     {15, 16, 512, 0},    {16, 32, 512, 1},    {17, 16, 512, 0},
        {511, 32, 512, 0},   {512, 16, 512, 1},   {513, 16, 512, 0},   {1000, 16, 512, 0},
        {1000, 32, 2048, 1}, {5000, 32, 4096, 0}, {4096, 16, 2048, 0}, {0, 16, 512, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, FEK " << c.fekBytes << ", S " << c.alignment);
        ferry::SecureBuffer fek(c.fekBytes);
        for (std::size_t i = 0; i < fek.size(); ++i)
            fek[i] = static_cast<std::uint8_t>(0x40 + i);
        CRSFileParser parser;
        ByteBuffer header;
        ASSERT_EQ(parser.createXML(u"", u"a.txt", passwordRequest({u"pw"}), fek, goldenIV(), header,
                                   u16(std::to_string(c.alignment)), c.hashChoice),
                  S_OK);
        const auto plaintext = pattern(c.size);
        const auto bytes = layOut(header, c.alignment, plaintext, fek);
        const auto content = ferry::format::contentOffset(header.size(), c.alignment);
        // Size 17 gives 32 content bytes. Size 0 gives none, so the file ends at the content
        // offset.
        EXPECT_EQ(bytes.size(), content + (c.size + 15) / 16 * 16); // content is the size rounded up to 16
        const auto path = m_dir / "a.txt.xml";
        // Every case writes the same path, and writeFile truncates it each time.
        writeFile(path, bytes);

        const auto opened = decryptWithReader(path, u"pw", m_volumes);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(ByteBuffer(opened->begin(), opened->end()), plaintext);
    }
}
