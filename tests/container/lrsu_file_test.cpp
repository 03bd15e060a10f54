/*
 * Tests CLRSUFile, which opens a file, decides in validate whether it is an encrypted container,
 * then hands out its content. headerOf builds a header of an exact byte length. encryptedLayout
 * wraps it with filler, trailer and recognisable plain bytes instead of ciphertext, so every chunk
 * returned can be compared. Calls go openFile, then validate, then getNextBlock or getNextBuffer.
 * The tests check that order, what closeFile keeps, that reopening resets, and that open failures
 * leave no handle. They also check that cut-off or damaged files yield a usable chunk size and no
 * more bytes than the file holds.
 */
#include "container/lrsu_file.h"

#include "container/container_support.h"
#include "container/file_format.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

using ferry::container::CLRSUFile;

using namespace test_support;
namespace format = ferry::format;

namespace {

// A header of exactly `bytes` bytes (even, at least ~250) with the given AlignmentLength element text
// (none when null), its size field right.
ByteBuffer headerOf(std::size_t bytes, const char16_t* alignment = u"512", bool upperCase = true) {
    // The text is prolog, eight hex size digits, "-->", the parts, a run of Q and the end. It is
    // padded with Q so its length is bytes / 2 code units, which is exactly `bytes` bytes when
    // bytes is even. In fixed, the 8 and 3 count the size digits and the "-->".
    const std::u16string start = u"<KVTEncryptedDataFile version=\"1.0.0\"><FileInformation><filename>a.txt"
                                 u"</filename></FileInformation>";
    const std::u16string align =
        alignment ? u"<AlignmentLength>" + std::u16string(alignment) + u"</AlignmentLength>" : u"";
    const std::u16string keysOpen = u"<WrappedKeys hash=\"";
    const std::u16string end = u"\"></WrappedKeys>\r\n</KVTEncryptedDataFile>\r\n";
    const std::size_t fixed =
        format::kPrologUnits + 8 + 3 + start.size() + align.size() + keysOpen.size() + end.size();
    // This check shows when the subtraction bytes / 2 - fixed below would wrap to a huge count.
    EXPECT_GE(bytes / 2, fixed);
    // sizeDigits is dereferenced, which holds for any size under 2^32.
    const std::u16string text = std::u16string(format::kProlog) + *format::sizeDigits(bytes, upperCase) +
                                u"-->" + start + align + keysOpen + std::u16string(bytes / 2 - fixed, u'Q') +
                                end;
    return utf16le(text);
}

// Content bytes that show where they came from: byte i of the content is (i * 31 + 7) mod 251.
ByteBuffer contentBytes(std::size_t n) {
    // Byte 0 is 7, byte 1 is 38, and byte 8 is 255 mod 251 = 4. Because 251 is prime and 31 is not
    // a multiple of it, the sequence repeats only every 251 bytes, so chunks at different offsets
    // hold different bytes.
    ByteBuffer out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((i * 31 + 7) % 251);
    return out;
}

ByteBuffer encryptedLayout(const ByteBuffer& header, std::uint32_t alignment, std::uint16_t pad,
                           std::size_t contentSize) {
    // The content is left unenciphered, since these tests only check how the reader splits it. pad
    // goes into the trailer.
    ByteBuffer file = header;
    const auto rest = format::fillerAndTrailer(header.size(), alignment, pad);
    file.insert(file.end(), rest.begin(), rest.end());
    const auto content = contentBytes(contentSize);
    file.insert(file.end(), content.begin(), content.end());
    return file;
}

class ReaderTest : public ::testing::Test {
protected:
    fs::path put(const std::string& name, std::span<const std::uint8_t> bytes) {
        const auto path = m_dir / name;
        writeFile(path, bytes);
        return path;
    }
    // Converts the UTF-8 path string to the UTF-16 form the reader takes.
    static std::u16string wide(const fs::path& p) { return ferry::text::fromUtf8(p.string()); }

    TempDir m_dir;
    FakeVolumes m_volumes{512};
};

} // namespace

TEST_F(ReaderTest, EncryptedFileIsRecognisedAndReadFromTheContentStart) {
    struct Case {
        const char* name;
        std::size_t headerBytes;
        std::uint32_t alignment;
        std::uint64_t content;
    };
    // A 3000-byte header plus 8 is 3008, which rounds to 3072 at 512. 2060 plus 8 is 2068, which
    // rounds to 2560.
    const Case cases[] = {
        {"1186-byte header", 1186, 512, 1536},
        {"1016-byte header, no filler", 1016, 512, 1024},
        {"header longer than the first 2048-byte piece", 3000, 512, 3072},
        {"header ending across two pieces", 2060, 512, 2560},
        {"alignment 4096", 1186, 4096, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto alignment = std::u16string(u16(std::to_string(c.alignment)));
        const auto header = headerOf(c.headerBytes, alignment.c_str());
        // The content is two full chunks plus 32 bytes, so the third getNextBlock returns the
        // short tail and a fourth returns nothing.
        const auto path = put("enc.xml", encryptedLayout(header, c.alignment, 8, 2 * c.alignment + 32));

        CLRSUFile file(m_volumes);
        ASSERT_EQ(file.openFile(wide(path)), S_OK);
        // Before validate, the block size is the volume's sector size, 512 here. After validate,
        // it is the header's alignment.
        EXPECT_EQ(file.getEncryptedBlockSize(), 512);
        ASSERT_EQ(file.validate(), S_OK);
        EXPECT_TRUE(file.isEncrypted());
        EXPECT_EQ(file.getEncryptedBlockSize(), static_cast<std::int32_t>(c.alignment));
        EXPECT_EQ(file.getPaddingLength(), 8);
        EXPECT_EQ(utf16le(file.getXMLHeader()), header);

        const auto content = contentBytes(2 * c.alignment + 32);
        EXPECT_EQ(file.getNextBlock(), ByteBuffer(content.begin(), content.begin() + c.alignment));
        EXPECT_EQ(file.getNextBlock(),
                  ByteBuffer(content.begin() + c.alignment, content.begin() + 2 * c.alignment));
        EXPECT_EQ(file.getNextBlock(), ByteBuffer(content.end() - 32, content.end())); // the short last chunk
        EXPECT_TRUE(file.getNextBlock().empty());
        // The file size counts everything, for example 1536 + 1056 = 2592 in the first case.
        EXPECT_EQ(file.getFileSize(), c.content + content.size());
    }
}

TEST_F(ReaderTest, PlainFilesAreReadFromTheirFirstByte) {
    // Each case breaks a different part of recognition, and every one must be read whole from its
    // first byte as not encrypted.
    const auto valid = headerOf(1186);
    // The two BOM bytes shift the prolog off the start of the file.
    ByteBuffer bom = {0xFF, 0xFE};
    bom.insert(bom.end(), valid.begin(), valid.end());
    // Dropping 4 bytes removes two UTF-16 units.
    ByteBuffer noEndTag(valid.begin(), valid.end() - 4); // the final CR LF is missing
    ByteBuffer noTrailer = valid;                        // header but the file ends before the trailer
    ByteBuffer endTagOnly = utf16le(format::kEndTag);
    auto text = ByteBuffer{'h', 'e', 'l', 'l', 'o', '\n'};

    const std::pair<const char*, ByteBuffer> cases[] = {
        {"text file", text},
        {"empty file", {}},
        {"byte-order mark before the prolog", bom},
        {"no end tag", noEndTag},
        {"no trailer", noTrailer},
        {"end tag at the start", endTagOnly},
        {"half a prolog", ByteBuffer(valid.begin(), valid.begin() + 100)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto path = put("plain.bin", bytes);
        CLRSUFile file(m_volumes);
        ASSERT_EQ(file.openFile(wide(path)), S_OK);
        ASSERT_EQ(file.validate(), S_OK);
        EXPECT_FALSE(file.isEncrypted());
        EXPECT_EQ(file.getEncryptedBlockSize(), 512);
        EXPECT_TRUE(file.getXMLHeader().empty());
        // A 1 MiB request covers each of these small files in one read, and the next read at the
        // end is empty.
        const auto all = file.getNextBuffer(1 << 20);
        EXPECT_EQ(ByteBuffer(all.begin(), all.end()), bytes);
        EXPECT_TRUE(file.getNextBuffer(10).empty());
    }
}

TEST_F(ReaderTest, UnusableAlignmentsLeaveTheSectorSize) {
    // Text read as a usable alignment is taken, including leading spaces, a sign and trailing
    // words, as "  +1024 bytes" shows. An absent element, a value that is not a multiple of 16,
    // one above 1 MiB, a negative one or an overflow all fall back to the 2048-byte sector of the
    // cdrom volume.
    const std::pair<const char16_t*, std::int32_t> cases[] = {
        {u"512", 512},
        {u"4096", 4096},
        {u"  +1024 bytes", 1024},
        {nullptr, 2048},
        {u"0", 2048},
        {u"-1", 2048},
        {u"0xFFFFFFFF", 2048},
        {u"-512", 2048},
        {u"100", 2048},
        {u"abc", 2048},
        {u"1048577", 2048},
        {u"2097152", 2048},
        {u"99999999999999999999", 2048},
    };
    FakeVolumes cdrom(2048);
    for (const auto& [alignment, chunk] : cases) {
        SCOPED_TRACE(alignment ? ferry::text::toUtf8(alignment) : "absent");
        const auto header = headerOf(1186, alignment);
        const auto s = static_cast<std::uint32_t>(chunk);
        // The layout uses the chunk size the reader is expected to pick, with content of exactly
        // one chunk.
        const auto path = put("enc.xml", encryptedLayout(header, s, 3, s));
        CLRSUFile file(cdrom);
        ASSERT_EQ(file.openFile(wide(path)), S_OK);
        ASSERT_EQ(file.validate(), S_OK);
        EXPECT_TRUE(file.isEncrypted());
        EXPECT_EQ(file.getEncryptedBlockSize(), chunk);
        EXPECT_EQ(file.getPaddingLength(), 3);
        EXPECT_EQ(file.getNextBlock(), contentBytes(s));
    }
}

TEST_F(ReaderTest, SizeFieldAndItsCaseAreIgnored) {
    auto header = headerOf(1186, u"512", false); // lower-case digits
    auto path = put("lower.xml", encryptedLayout(header, 512, 0, 512));
    CLRSUFile lower(m_volumes);
    ASSERT_EQ(lower.openFile(wide(path)), S_OK);
    ASSERT_EQ(lower.validate(), S_OK);
    EXPECT_TRUE(lower.isEncrypted());

    for (std::size_t i = 0; i < 8; ++i) // a wrong size: the end tag decides
        header[2 * (format::kPrologUnits + i)] = '9';
    path = put("wrong.xml", encryptedLayout(header, 512, 0, 512));
    CLRSUFile wrong(m_volumes);
    ASSERT_EQ(wrong.openFile(wide(path)), S_OK);
    ASSERT_EQ(wrong.validate(), S_OK);
    EXPECT_TRUE(wrong.isEncrypted());
    EXPECT_EQ(wrong.getNextBlock(), contentBytes(512));
}

TEST_F(ReaderTest, HeaderSearchStopsAtOneMebibyte) {
    // A header ending 2048 bytes past kMaxHeaderBytes is not found, while one ending 1024 bytes
    // before it is.
    const auto far = headerOf(format::kMaxHeaderBytes + 2048);
    auto path = put("far.xml", encryptedLayout(far, 512, 0, 512));
    CLRSUFile file(m_volumes);
    ASSERT_EQ(file.openFile(wide(path)), S_OK);
    ASSERT_EQ(file.validate(), S_OK);
    EXPECT_FALSE(file.isEncrypted());

    const auto near = headerOf(format::kMaxHeaderBytes - 1024);
    path = put("near.xml", encryptedLayout(near, 512, 0, 512));
    CLRSUFile ok(m_volumes);
    ASSERT_EQ(ok.openFile(wide(path)), S_OK);
    ASSERT_EQ(ok.validate(), S_OK);
    EXPECT_TRUE(ok.isEncrypted());
}

TEST_F(ReaderTest, CallingOrderIsEnforced) {
    const auto path = put("enc.xml", encryptedLayout(headerOf(1186), 512, 5, 1024));
    CLRSUFile file(m_volumes);
    EXPECT_EQ(file.validate(), E_FAIL);       // nothing open
    EXPECT_TRUE(file.getNextBlock().empty()); // nothing open: chunk size -1 is never used
    EXPECT_TRUE(file.getNextBuffer(16).empty());
    // Before any open, the block size is -1.
    EXPECT_EQ(file.getEncryptedBlockSize(), -1);

    ASSERT_EQ(file.openFile(wide(path)), S_OK);
    // After openFile but before validate, both kinds of read return nothing, even a request of 0.
    EXPECT_TRUE(file.getNextBlock().empty()); // before validate: refused
    EXPECT_TRUE(file.getNextBuffer(0).empty());
    ASSERT_EQ(file.validate(), S_OK);
    EXPECT_TRUE(file.isEncrypted());

    // A second validate answers from what it found, without reading again.
    fs::resize_file(path, 0);
    EXPECT_EQ(file.validate(), S_OK);
    EXPECT_TRUE(file.isEncrypted());
    EXPECT_EQ(file.getPaddingLength(), 5);
}

TEST_F(ReaderTest, CloseKeepsIvPathNameAndMarkOnly) {
    // The name ends in ".XML" to show that getFileName keeps it exactly as given.
    const auto path = put("Notes.XML", encryptedLayout(headerOf(1186), 512, 5, 1024));
    CLRSUFile file(m_volumes);
    ASSERT_EQ(file.openFile(wide(path)), S_OK);
    ASSERT_EQ(file.validate(), S_OK);
    file.setIV(goldenIV());
    file.setFEK(goldenFEK());
    file.setProcessFile(false);
    file.setXMLHeader(u"<x/>");
    file.closeFile();

    EXPECT_FALSE(file.isFileOpen());
    EXPECT_FALSE(file.isEncrypted());
    // Close resets the padding to 0xFFFF, the block size to -1, the header and FEK to empty, and
    // the size to 0. It keeps the IV, the process flag, the path and the name.
    EXPECT_EQ(file.getPaddingLength(), 0xFFFF);
    EXPECT_EQ(file.getEncryptedBlockSize(), -1);
    EXPECT_TRUE(file.getXMLHeader().empty());
    EXPECT_TRUE(file.getFEK().empty());
    EXPECT_EQ(file.getIV(), goldenIV());
    EXPECT_FALSE(file.getProcessFile());
    EXPECT_EQ(file.getFilePath(), wide(path));
    EXPECT_EQ(file.getFileName(), u"Notes.XML");
    EXPECT_EQ(file.getFileSize(), 0u);
    // With no file open, validate fails again.
    EXPECT_EQ(file.validate(), E_FAIL);
}

TEST_F(ReaderTest, OpeningAnotherFileStartsOver) {
    const auto encrypted = put("enc.xml", encryptedLayout(headerOf(1186), 512, 5, 1024));
    const ByteBuffer text = {'p', 'l', 'a', 'i', 'n'};
    const auto plain = put("plain.txt", text);
    CLRSUFile file(m_volumes);
    ASSERT_EQ(file.openFile(wide(encrypted)), S_OK);
    ASSERT_EQ(file.validate(), S_OK);
    ASSERT_TRUE(file.isEncrypted());
    // Reusing the object on a plain file must drop the earlier encrypted result.
    ASSERT_EQ(file.openFile(wide(plain)), S_OK);
    ASSERT_EQ(file.validate(), S_OK);
    EXPECT_FALSE(file.isEncrypted());
    const auto read = file.getNextBuffer(100);
    EXPECT_EQ(ByteBuffer(read.begin(), read.end()), text);
}

TEST_F(ReaderTest, OpenFailuresLeaveNoHandle) {
    const auto dir = m_dir / "folder";
    fs::create_directory(dir);
    const auto fifo = m_dir / "fifo";
    // A FIFO opened for reading can block until a writer appears, which is why this case expects
    // an error instead of a hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto file = put("ok.txt", ByteBuffer{1, 2, 3});

    struct Case {
        const char* name;
        fs::path path;
        const ferry::platform::VolumeInfo& volumes;
        HRESULT hr;
    };
    // The geometry lookup fails, the sector size is 0, or it is 520 = 32 * 16 + 8, not a multiple
    // of 16.
    FakeVolumes noGeometry(512, "vfat", false), zeroSector(0), oddSector(520);
    // Operating-system failures map their errno into an HRESULT, while unusable volume facts give
    // E_FAIL.
    const Case cases[] = {
        {"missing file", m_dir / "missing", m_volumes, HRESULT_FROM_ERRNO(ENOENT)},
        {"folder", dir, m_volumes, HRESULT_FROM_ERRNO(EISDIR)},
        {"FIFO (must not hang)", fifo, m_volumes, HRESULT_FROM_ERRNO(EINVAL)},
        {"volume geometry unknown", file, noGeometry, E_FAIL},
        {"sector size 0", file, zeroSector, E_FAIL},
        {"sector size not a multiple of 16", file, oddSector, E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLRSUFile f(c.volumes);
        EXPECT_EQ(f.openFile(wide(c.path)), c.hr);
        EXPECT_FALSE(f.isFileOpen());
        EXPECT_EQ(f.getEncryptedBlockSize(), -1);
        EXPECT_EQ(f.validate(), E_FAIL);
    }
}

TEST_F(ReaderTest, FileNameIsThePartAfterTheLastSeparator) {
    // "/" is the only separator here: a backslash is an ordinary character of a file name.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"/media/usb/report.doc.xml", u"report.doc.xml"},
        {u"/media/usb/a\\b.txt", u"a\\b.txt"},
        {u"mixed/dir\\name.txt", u"dir\\name.txt"},
        {u"bare.txt", u"bare.txt"},
    };
    for (const auto& [path, name] : cases) {
        CLRSUFile file(m_volumes);
        (void)file.openFile(path);
        EXPECT_EQ(file.getFileName(), name);
        EXPECT_EQ(file.getFilePath(), path);
    }
}

TEST_F(ReaderTest, SystemVolumeFactsServeARealFile) {
    const auto path = put("real.txt", ByteBuffer{1});
    // The default constructor uses the system's own volume facts, so only a lower bound is
    // checked.
    CLRSUFile file;
    ASSERT_EQ(file.openFile(wide(path)), S_OK);
    EXPECT_GE(file.getEncryptedBlockSize(), 512);
}

TEST_F(ReaderTest, EveryPrefixAndMutationOfAnEncryptedFileIsHandled) {
    // A 1186-byte header puts the trailer at 1528 to 1535 and the content at 1536.
    const auto valid = encryptedLayout(headerOf(1186), 512, 7, 1024);
    const std::uint64_t content = 1536;
    // Every prefix up to 1600 bytes is tried, covering header, filler and trailer byte by byte,
    // then every 97th length.
    for (std::size_t n = 0; n <= valid.size(); n += (n < 1600 ? 1 : 97)) {
        const auto path = put("prefix.xml", std::span(valid.data(), n));
        CLRSUFile file(m_volumes);
        ASSERT_EQ(file.openFile(wide(path)), S_OK);
        ASSERT_EQ(file.validate(), S_OK);
        // Encrypted exactly when the header and the whole trailer are there.
        EXPECT_EQ(file.isEncrypted(), n >= content) << n;
        std::size_t total = 0;
        for (auto block = file.getNextBlock(); !block.empty(); block = file.getNextBlock())
            total += block.size();
        // An encrypted prefix yields only the bytes after 1536, while a plain one yields all n
        // bytes.
        EXPECT_EQ(total, file.isEncrypted() ? n - content : n);
    }

    // The fixed seed makes the 300 mutations the same on every run.
    std::mt19937 rng(42);
    for (int round = 0; round < 300; ++round) {
        ByteBuffer mutated = valid;
        for (int k = 0; k < 4; ++k)
            mutated[rng() % 1186] = static_cast<std::uint8_t>(rng());
        const auto path = put("mutated.xml", mutated);
        CLRSUFile file(m_volumes);
        ASSERT_EQ(file.openFile(wide(path)), S_OK);
        ASSERT_EQ(file.validate(), S_OK);
        const auto s = file.getEncryptedBlockSize();
        // Whatever the damage, the chunk size must stay usable and the total read must not exceed
        // the file.
        EXPECT_TRUE(format::isUsableAlignment(s)) << s;
        std::size_t total = 0;
        for (auto block = file.getNextBlock(); !block.empty(); block = file.getNextBlock())
            total += block.size();
        EXPECT_LE(total, mutated.size());
    }
}
