/*
 * Checks that files written and read the Mac way (MacFileReader, the macformat RSFileParser and
 * RSUtil) agree with the container code used on Windows, down to byte-for-byte equality with
 * stored golden files. decryptLikeMac chains recognition, header reading, key recovery from the
 * password and chunked decryption, and writeLikeMac chains header creation and file layout. Tests
 * feed files from each writer into both readers. The MacFormat fixture gives each test a temporary
 * directory, and its suite setup must succeed once before any test runs.
 */
#include "macformat/mac_file_reader.h"
#include "macformat/rs_file_parser.h"
#include "macformat/rs_util.h"

#include "container/container_reader_support.h"
#include "container/container_support.h"
#include "container/rs_file_parser.h"
#include "crypto/file_cipher.h"
#include "platform/text.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <optional>

using ferry::container::CRSFileParser;
using ferry::macformat::MacFileReader;
using ferry::macformat::RSFileParser;
using ferry::macformat::RSUtil;
using ferry::tlv::CTagLengthValue;

using namespace test_support;
namespace format = ferry::format;

namespace {

class MacFormat : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, and every test relies on it having returned
    // S_OK.
    static void SetUpTestSuite() { ASSERT_EQ(setupTAMR(), S_OK); }

    // Returns the path as UTF-16, the form the MacFileReader functions take.
    std::u16string put(const std::string& name, std::span<const std::uint8_t> bytes) {
        writeFile(m_dir / name, bytes);
        return ferry::text::fromUtf8((m_dir / name).string());
    }

    TempDir m_dir;
};

// Byte i is (29*i + 5) mod 256, giving 5, 34, 63, and so on. Since 29 is odd, the values do not
// repeat for 256 bytes, so a chunk decrypted at the wrong offset or index shows up as a mismatch.
ByteBuffer pattern(std::size_t n) {
    ByteBuffer out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((i * 29 + 5) & 0xFF);
    return out;
}

// Reads a file the way the Mac decryption flow does: recognition, H from the size digits, the header's
// password key, content at D for the chunk size S the header states (the volume's block size when it
// states none), chunks of S bytes, the pad count cut at the end.
std::optional<ferry::SecureBuffer> decryptLikeMac(const std::u16string& path, const std::u16string& password,
                                                  std::int32_t volumeBlockSize = 512) {
    // An unrecognized file stops here, before any header is parsed.
    if (!MacFileReader::validateKVRSFileEncryption(path))
        return std::nullopt;
    ByteBuffer header;
    std::uint16_t pad = 0;
    std::uint64_t content = 0;
    std::int32_t sectorSize = 0;
    // readHeader hands back the header bytes, the pad count, the content offset and the chunk size
    // actually used. A nonzero result, or a header without a password entry, ends the attempt.
    if (MacFileReader::readHeader(path, volumeBlockSize, header, pad, content, &sectorSize) != 0 ||
        !MacFileReader::hasPasswordKey(header))
        return std::nullopt;
    ByteBuffer iv;
    ferry::SecureBuffer fek, success;
    RSFileParser parser;
    // Any nonzero result, including a wrong password, yields no plaintext.
    // FilesOfTheWindowsWriterOpenTheMacWay relies on this for its third password.
    if (parser.getFileEncryptionKeyFromXML(header, passwordRequest({password}), iv, fek, success) != 0)
        return std::nullopt;
    const auto bytes = readFile(ferry::text::toUtf8(path));
    ferry::SecureBuffer plaintext;
    std::int64_t index = 0;
    // The chunk index starts at 0 at the content offset and rises by one per S bytes. The last
    // chunk may be short: with S = 512 and 1100 content bytes, the chunks are 512, 512 and 76.
    for (std::size_t at = static_cast<std::size_t>(content); at < bytes.size(); at += sectorSize, ++index) {
        const auto n = std::min<std::size_t>(sectorSize, bytes.size() - at);
        if (decryptFile(fek, std::span(bytes.data() + at, n), sectorSize, iv, index, plaintext) != S_OK)
            return std::nullopt;
    }
    // A pad count larger than the decrypted data means damage, and is refused before the resize
    // could wrap around.
    if (plaintext.size() < pad)
        return std::nullopt;
    plaintext.resize(plaintext.size() - pad);
    return plaintext;
}

// A file written the Mac way: header at 0, filler, trailer, content in chunks of S.
ByteBuffer writeLikeMac(const std::u16string& name, const std::u16string& password,
                        std::span<const std::uint8_t> fek, std::span<const std::uint8_t> plaintext,
                        const fs::path& path) {
    RSFileParser parser;
    // createXML writes the header through this descriptor and reports its length in h.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    std::int32_t h = 0;
    EXPECT_EQ(parser.createXML(name, passwordRequest({password}), fek, goldenIV(), fd, h), 0);
    ::close(fd);
    // The header is read back from disk and must be exactly h bytes, so the reported length and
    // the written length agree.
    const auto header = readFile(path);
    EXPECT_EQ(header.size(), static_cast<std::size_t>(h));
    // layOut builds the whole file around the header for a chunk size of 512. The result
    // overwrites the header-only file and is returned for comparison with the golden file.
    auto file = layOut(header, 512, plaintext, fek);
    writeFile(path, file);
    return file;
}

} // namespace

// Digits are weighted from the right: "000004A2" gives 4*256 + 10*16 + 2 = 1186. Case does not
// matter for A-F, an empty string gives 0, and a single digit is the units place.
TEST(MacSizeField, HexDigitsAreSummedFromTheRight) {
    const std::pair<std::u16string, std::uint32_t> cases[] = {
        {u"000004A2", 1186},
        {u"000004a2", 1186},
        {u"FFFFFFFF", 0xFFFFFFFFu},
        {u"00000010", 16},
        {u"0000000G", 23}, // 'G' - 48: no validation, as the Mac program reads it
        {u"", 0},
        {u"1", 1},
    };
    for (const auto& [digits, value] : cases)
        EXPECT_EQ(MacFileReader::hexStringToInt(digits), value) << ferry::text::toUtf8(digits);
    // ustrlen counts UTF-16 units up to the terminator and takes a null pointer as length 0.
    EXPECT_EQ(MacFileReader::ustrlen(u"abc"), 3u);
    EXPECT_EQ(MacFileReader::ustrlen(nullptr), 0u);
}

// 48 bytes encode to exactly 64 characters with no line break. 49 bytes add an LF and then "/w==",
// so a break is written only when more output follows, never at the end. Empty input gives an
// empty string.
TEST(MacBase64, BreaksLinesAfter64CharactersWithLf) {
    EXPECT_EQ(RSUtil::base64EncodedString(goldenIV()), "oKGio6SlpqeoqaqrrK2urw==");
    const ByteBuffer fortyEight(48, 0xFF), fortyNine(49, 0xFF);
    EXPECT_EQ(RSUtil::base64EncodedString(fortyEight), std::string(64, '/'));
    EXPECT_EQ(RSUtil::base64EncodedString(fortyNine), std::string(64, '/') + "\n/w==");
    EXPECT_EQ(RSUtil::base64EncodedString({}), "");
}

// udf and iso9660 file systems give 2048. Anything else gives 512, even a 4096-byte vfat volume,
// and so does the "/gone" case whose fake is built with false as its third argument.
TEST_F(MacFormat, SectorSizeIs2048OnOpticalMediaOnly) {
    EXPECT_EQ(MacFileReader::sectorSizeFor(u"/media/cd", FakeVolumes(512, "udf")), 2048);
    EXPECT_EQ(MacFileReader::sectorSizeFor(u"/media/cd", FakeVolumes(512, "iso9660")), 2048);
    EXPECT_EQ(MacFileReader::sectorSizeFor(u"/media/usb", FakeVolumes(4096, "vfat")), 512);
    EXPECT_EQ(MacFileReader::sectorSizeFor(u"/gone", FakeVolumes(512, "udf", false)), 512);
}

// The first 1024 bytes are compared as decoded UTF-16 text first, so a header mismatch prints as
// readable text. Then the whole file is compared byte for byte.
TEST_F(MacFormat, WriterMakesTheGoldenFileByteForByte) {
    const auto plaintext = readFile(dataFile("golden_plaintext.bin"));
    const auto file =
        writeLikeMac(goldenFileName(), goldenPassword(), goldenFEK(), plaintext, m_dir / "g.xml");
    const auto golden = readFile(dataFile("mac_golden.bin"));
    EXPECT_EQ(fromUtf16le(std::span(file.data(), std::min<std::size_t>(1024, file.size()))),
              fromUtf16le(std::span(golden.data(), 1024)));
    EXPECT_EQ(file, golden);
}

TEST_F(MacFormat, RecognitionFollowsTheSizeFieldAndTheExtension) {
    const auto golden = readFile(dataFile("mac_golden.bin"));
    const std::size_t h = 1024;
    // The eight size digits sit at byte 130 and every second byte after it, the low bytes of
    // UTF-16LE code units. Writing ASCII digits there changes only the size field.
    auto withDigits = [&](const char* digits) {
        ByteBuffer b = golden;
        for (std::size_t i = 0; i < 8; ++i)
            b[130 + 2 * i] = static_cast<std::uint8_t>(digits[i]);
        return b;
    };
    auto zeroAt = [&](std::size_t offset) {
        ByteBuffer b = golden;
        b[offset] = 0;
        return b;
    };
    ByteBuffer noX = golden;
    // Byte 128 must be a lower-case 'x'; an 'X' there makes the file unrecognized.
    noX[128] = 'X';
    struct Case {
        const char* name;
        std::string file;
        ByteBuffer bytes;
        bool encrypted;
    };
    // The extension test accepts "XML" and "xml" but refuses "Xml", and a bare "xml" with no dot
    // is refused. A size of 0x200 = 512 is accepted although the real header is 1024 bytes, while
    // 0xA0 = 160, zero, all ones and a size past the end of the file are refused.
    const Case cases[] = {
        {"Mac golden", "a.txt.xml", golden, true},
        {"Windows golden", "a.txt.xml", readFile(dataFile("windows_golden.bin")), true},
        {"upper-case extension", "A.TXT.XML", golden, true},
        {"mixed-case extension", "a.Xml", golden, false},
        {"other extension", "a.txt", golden, false},
        {"no extension", "xml", golden, false},
        {"lower-case x required", "a.xml", noX, false},
        {"size beyond the file", "a.xml", withDigits("0000FFFF"), false},
        {"size -1", "a.xml", withDigits("FFFFFFFF"), false},
        {"size zero", "a.xml", withDigits("00000000"), false},
        {"size below prolog and end tag", "a.xml", withDigits("000000A0"), false},
        {"size smaller but plausible", "a.xml", withDigits("00000200"), true}, // the Mac test is that loose
        {"zero low byte in the prolog", "a.xml", zeroAt(40), false},
        {"zero low byte before the end", "a.xml", zeroAt(h - 30), false},
        {"plain text", "a.xml", ByteBuffer(300, 'a'), false},
        {"144 bytes", "a.xml", ByteBuffer(golden.begin(), golden.begin() + 144), false},
        {"empty", "a.xml", {}, false},
    };
    // Each file is removed after its check, so no case depends on what an earlier case left in the
    // directory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MacFileReader::validateKVRSFileEncryption(put(c.file, c.bytes)), c.encrypted);
        fs::remove(m_dir / c.file);
    }
    // A missing file and a directory with a .xml name are both refused rather than raising an
    // error.
    EXPECT_FALSE(
        MacFileReader::validateKVRSFileEncryption(ferry::text::fromUtf8((m_dir / "missing.xml").string())));
    fs::create_directory(m_dir / "folder.xml");
    EXPECT_FALSE(
        MacFileReader::validateKVRSFileEncryption(ferry::text::fromUtf8((m_dir / "folder.xml").string())));
}

// The offset is moved to 77 first, to show getXMLHeaderSize reads the digits from the start
// regardless of position. It reports 0x3FC = 1020 for the Windows golden file and leaves the
// offset at 0 for the caller's next read.
TEST_F(MacFormat, HeaderSizeComesFromTheDigitsAndThePositionReturnsToZero) {
    const auto path = put("g.xml", readFile(dataFile("windows_golden.bin")));
    const int fd = ::open(ferry::text::toUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 77, SEEK_SET);
    EXPECT_EQ(MacFileReader::getXMLHeaderSize(fd), 0x3FC);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
}

TEST_F(MacFormat, EveryPrefixOfAnEncryptedFileIsJudgedSafely) {
    const auto golden = readFile(dataFile("mac_golden.bin"));
    // Every length up to 1100 is tried, then every 61st. Recognition holds from 1024 bytes, the
    // whole header, and readHeader succeeds from 1536, which is 512 bytes past the header; shorter
    // prefixes are refused without reading past the end.
    for (std::size_t n = 0; n <= golden.size(); n += (n < 1100 ? 1 : 61)) {
        const auto path = put("p.xml", std::span(golden.data(), n));
        EXPECT_EQ(MacFileReader::validateKVRSFileEncryption(path), n >= 1024) << n;
        ByteBuffer header;
        std::uint16_t pad = 0;
        std::uint64_t content = 0;
        EXPECT_EQ(MacFileReader::readHeader(path, 512, header, pad, content) == 0, n >= 1536) << n;
    }
}

TEST_F(MacFormat, FilesOfTheWindowsWriterOpenTheMacWay) {
    // Sizes cover less than one chunk, exactly one, and several. The header is written by the
    // container parser with two passwords, and either one must open the file the Mac way.
    for (std::size_t size : {1u, 16u, 500u, 512u, 1000u, 3000u}) {
        for (std::size_t fekBytes : {16u, 32u}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, FEK " << fekBytes);
            ferry::SecureBuffer fek(fekBytes, 0x5A);
            CRSFileParser parser;
            ByteBuffer header;
            ASSERT_EQ(parser.createXML(u"", u"w.txt", passwordRequest({u"one", u"two"}), fek, goldenIV(),
                                       header, u"512", 0),
                      S_OK);
            const auto plaintext = pattern(size);
            const auto path = put("w.txt.xml", layOut(header, 512, plaintext, fek));
            for (const std::u16string password : {u"one", u"two"}) {
                const auto opened = decryptLikeMac(path, password);
                ASSERT_TRUE(opened.has_value());
                EXPECT_EQ(ByteBuffer(opened->begin(), opened->end()), plaintext);
            }
            EXPECT_FALSE(decryptLikeMac(path, u"three").has_value());
        }
    }
}

// The chunk size is the one the header states, on any volume: files written for 2048- and 4096-byte
// sectors open to their bytes on an ordinary drive and on optical media alike. Only a header that states
// none (0, -1) is read with the volume's block size; one that states a size no reader can use is refused.
TEST_F(MacFormat, TheChunkSizeIsTheOneTheHeaderStates) {
    const struct {
        const char16_t* stated;
        std::uint32_t written;  // the chunk size the content was written with
        std::int32_t volume;    // the block size of the volume the file is read on
        std::int32_t expected;  // the chunk size read with; -1: refused
    } cases[] = {
        {u"512", 512, 512, 512},     {u"512", 512, 2048, 512},      {u"2048", 2048, 512, 2048},
        {u"2048", 2048, 2048, 2048}, {u"4096", 4096, 512, 4096},    {u"4096", 4096, 2048, 4096},
        {u"0", 512, 512, 512},       {u"0", 2048, 2048, 2048},      {u"-1", 2048, 2048, 2048},
        {u"1000", 512, 512, -1},     {u"-512", 512, 512, -1},       {u"2097152", 512, 512, -1},
    };
    const auto plaintext = pattern(10000);
    // For a refused header, readHeader returns -1, and both it and blockSizeOf report -1 as the
    // chunk size.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << ferry::text::toUtf8(c.stated) << " written " << c.written
                                        << " on " << c.volume);
        CRSFileParser parser;
        ByteBuffer header;
        ASSERT_EQ(parser.createXML(u"", u"w.txt", passwordRequest({u"pw"}), goldenFEK(), goldenIV(), header,
                                   c.stated, 0),
                  S_OK);
        const auto path = put("w.txt.xml", layOut(header, c.written, plaintext, goldenFEK()));
        ByteBuffer read;
        std::uint16_t pad = 0;
        std::uint64_t content = 0;
        std::int32_t s = 0;
        const int result = MacFileReader::readHeader(path, c.volume, read, pad, content, &s);
        EXPECT_EQ(s, c.expected);
        // blockSizeOf derives the chunk size from the header bytes alone and must agree with what
        // readHeader reported.
        EXPECT_EQ(MacFileReader::blockSizeOf(read, c.volume), c.expected);
        if (c.expected < 0) {
            EXPECT_EQ(result, -1);
            EXPECT_FALSE(decryptLikeMac(path, u"pw", c.volume).has_value());
            continue;
        }
        ASSERT_EQ(result, 0);
        // The content offset and pad count must equal what the shared format helpers compute for
        // this header length, chunk size and plaintext size.
        EXPECT_EQ(content, format::contentOffset(header.size(), c.written));
        EXPECT_EQ(pad, format::padCount(plaintext.size()));
        const auto opened = decryptLikeMac(path, u"pw", c.volume);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(ByteBuffer(opened->begin(), opened->end()), plaintext);
    }
}

// Sizes straddle the 16-byte and 512-byte boundaries (15, 16, 511, 512, 513). Each Mac-written
// file is read both by the container reader on a 512-byte fake volume and the Mac way.
TEST_F(MacFormat, FilesOfTheMacWriterOpenTheWindowsWay) {
    FakeVolumes volumes(512);
    for (std::size_t size : {1u, 15u, 16u, 511u, 512u, 513u, 1000u, 4096u}) {
        SCOPED_TRACE(size);
        const auto plaintext = pattern(size);
        const auto path = m_dir / "m.txt.xml";
        writeLikeMac(u"m.txt", u"secret", goldenFEK(), plaintext, path);
        const auto opened = decryptWithReader(path, u"secret", volumes);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(ByteBuffer(opened->begin(), opened->end()), plaintext);
        const auto mac = decryptLikeMac(ferry::text::fromUtf8(path.string()), u"secret");
        ASSERT_TRUE(mac.has_value());
        EXPECT_EQ(ByteBuffer(mac->begin(), mac->end()), plaintext);
    }
}

TEST_F(MacFormat, NamesThatWouldEndTheCdataSectionStayReadable) {
    // The names contain "]]>", which would close a CDATA section, and a control character.
    for (const std::u16string name : {u"a]]>b.txt", u"]]>", u"x]]]]>>y", u"bell\x07.txt"}) {
        SCOPED_TRACE(ferry::text::toUtf8(name));
        ByteBuffer header;
        RSFileParser parser;
        ASSERT_EQ(parser.buildXML(name, passwordRequest({u"pw"}), goldenFEK(), goldenIV(), header), 0);
        pugi::xml_document doc;
        ASSERT_TRUE(
            doc.load_buffer(header.data(), header.size(), pugi::parse_default, pugi::encoding_utf16_le));
        std::string text;
        // All children of filename are joined, since one name may be stored as several text or
        // CDATA nodes, and the result must equal xmlSafeText(name).
        for (auto part :
             doc.child("KVTEncryptedDataFile").child("FileInformation").child("filename").children())
            text += part.value();
        EXPECT_EQ(text, ferry::text::toUtf8(format::xmlSafeText(name)));
        CRSFileParser windows;
        wstring16 alignment;
        // The container parser still reads the alignment "512" from the same header, so the name
        // did not break the XML around it.
        EXPECT_EQ(windows.getAlignmentFromXML(header, alignment), S_OK);
        EXPECT_EQ(alignment, u"512");
    }
}

TEST_F(MacFormat, WriterRefusesRequestsWithoutAPasswordAndEmptyKeys) {
    RSFileParser parser;
    ByteBuffer header;
    // The request holds an empty list under tag 1001, followed by tag 1000 and a length, so it is
    // well formed but carries no password.
    CTagLengthValue noPasswords;
    ASSERT_EQ(noPasswords.add(1001, std::vector<ByteBuffer>{}), S_OK);
    ASSERT_EQ(noPasswords.addTag(1000), S_OK);
    ASSERT_EQ(noPasswords.addLength(), S_OK);
    // An empty password list, a request that does not parse, and an empty key each give -1 and
    // leave the header buffer empty.
    EXPECT_EQ(parser.buildXML(u"a", noPasswords.data(), goldenFEK(), goldenIV(), header), -1);
    EXPECT_EQ(parser.buildXML(u"a", ByteBuffer{1, 2, 3}, goldenFEK(), goldenIV(), header), -1);
    EXPECT_EQ(parser.buildXML(u"a", passwordRequest({u"pw"}), {}, goldenIV(), header), -1);
    EXPECT_TRUE(header.empty());
    ByteBuffer iv;
    ferry::SecureBuffer fek, success;
    // Input that is not XML makes key recovery return -1.
    EXPECT_EQ(
        parser.getFileEncryptionKeyFromXML(utf16le(u"<not xml"), passwordRequest({u"pw"}), iv, fek, success),
        -1);
}
