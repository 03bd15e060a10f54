// The flows on real files through the file engine with the Mac layout: what lands on the disk, byte for
// byte. Decryption by the size field with the volume's block size, damaged content refused, encryption in
// place with the wipe checked through a descriptor kept open, hard links, the layout of the header and
// trailer, adding, opening, files of every size class read by the command-line tool and the Windows
// reader and the other way round, and a failure injected at every file operation of the in-place and
// add flows.
#include "mac_test_support.h"
#include "macfiles/engine_file_work.h"

#include "support/engine_support.h"

#include "container/file_format.h"
#include "container/rs_file_parser.h"
#include "engine/operations.h"
#include "platform/io_seam.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

using ferry::macformat::MacFileReader;
using ferry::macformat::RSFileParser;

namespace {

using namespace mactest;
using ferry::SecureWString;

const std::u16string kPassword = u"Longenough1";
const std::string kPasswordText = "Longenough1";

std::u16string key(std::string_view k) {
    return shippedStrings().localizedString(k);
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Volume facts at the platform seam: paths below `opticalRoot` are on a UDF disc, the rest on ext4;
// sectors of `sector` bytes.
class Volumes final : public ferry::platform::VolumeInfo {
public:
    std::string opticalRoot;
    std::uint32_t sector = 512;
    bool sectorSize(const std::string&, std::uint32_t& bytes) const override {
        bytes = sector;
        return true;
    }
    bool fileSystemType(const std::string& path, std::string& type) const override {
        type = !opticalRoot.empty() && path.starts_with(opticalRoot) ? "udf" : "ext4";
        return true;
    }
};

// The crypto module set up once, for the tests that build headers themselves.
bool cryptoReady() {
    static const bool ready = setupTAMR() == S_OK;
    return ready;
}

// An encrypted file in the Mac layout for block size `s` (which its header states), made of the format's
// own pieces.
void writeLaidOut(const fs::path& path, std::string_view plaintext, std::uint32_t s,
                  const std::u16string& password = kPassword) {
    ASSERT_TRUE(cryptoReady());
    ByteBuffer header;
    ASSERT_EQ(RSFileParser().buildXML(ferry::text::fromUtf8(path.stem().string()),
                                      test_support::passwordRequest({password}), test_support::goldenFEK(),
                                      test_support::goldenIV(), header, s),
              0);
    fs::create_directories(path.parent_path());
    const ByteBuffer content(plaintext.begin(), plaintext.end());
    test_support::writeFile(path, test_support::layOut(header, s, content, test_support::goldenFEK()));
}

// Offers one password, once.
class OnePassword final : public PasswordSource {
public:
    std::optional<SecureWString> nextPassword(const LockedFile&) override {
        if (m_given)
            return std::nullopt;
        m_given = true;
        return SecureWString(kPassword);
    }
    void tried(const LockedFile&, const SecureWString&, bool) override {}

private:
    bool m_given = false;
};

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen() & 0xFF);
    return out;
}

// The engine's file work, made before the fixture's harness that uses it.
struct EngineWork {
    Volumes volumes;
    EngineFileWork engineWork{&volumes};
};

class EngineFlows : protected EngineWork, public FlowTest {
protected:
    EngineFlows() : FlowTest(&engineWork) {}

    // The plaintext of an encrypted file by the Mac reader and by the Windows reader; none when either
    // fails or they differ.
    static std::optional<std::string> plainOf(const fs::path& file,
                                              const std::string& password = kPasswordText) {
        auto mac = ferry::test::decryptWithEngine(file.string(), {password}, ferry::engine::Layout::Mac);
        auto windows =
            ferry::test::decryptWithEngine(file.string(), {password}, ferry::engine::Layout::Windows);
        if (!mac || mac != windows)
            return std::nullopt;
        return mac;
    }

    // Encrypts the rows in place with the device default password set (no sheet).
    void encryptRows(const std::vector<std::u16string>& names) {
        h.table.passwords().set(SecureWString(kPassword));
        h.table.setFilesForTableView();
        select(names);
        h.table.encryptFileFolder();
    }
};

// ---- decryption ----

TEST_F(EngineFlows, DecryptsByTheSizeFieldWithTheVolumesBlockSize) {
    const std::string figures = randomBytes(1000, 1);
    writeEncrypted(root / "report.txt.xml", figures, kPassword);
    start();
    select({u"report.txt.xml"});
    h.sheets.panelChoices = {{out.string()}};
    h.sheets.passwordTries = {typed(u"wrong-password"), typed(kPassword)};
    h.sheets.yesNoAnswers = {true};
    h.table.decryptFileFolder();
    EXPECT_EQ(readText(out / "report.txt"), figures);
    EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_DECRYPTION_SUCCESS_DLG"));
}

TEST(EngineFlowsOptical, OnOpticalMediaTheContentStartsAtABlockOf2048) {
    Volumes volumes;
    EngineFileWork work(&volumes);
    Harness h(&work);
    const fs::path disc = h.medium("DISC", false, "udf");
    volumes.opticalRoot = disc.string();
    const std::string content = randomBytes(5000, 2);
    writeLaidOut(disc / "scan.pdf.xml", content, 2048);
    writeLaidOut(h.dir / "elsewhere" / "scan.pdf.xml", content, 2048);
    ASSERT_TRUE(h.start(drive(disc.string())));
    EXPECT_EQ(h.table.device().sectorSizeForRsDevice, 2048);
    h.tableView.select({0});
    const fs::path out = h.dir / "out";
    fs::create_directories(out);
    h.table.passwords().set(SecureWString(kPassword));
    h.sheets.panelChoices = {{out.string()}};
    h.table.decryptFileFolder();
    EXPECT_EQ(readText(out / "scan.pdf"), content);
    // The header says where the content is: the same bytes away from the disc give the plaintext too.
    const fs::path out2 = h.dir / "out2";
    fs::create_directories(out2);
    OnePassword password;
    EXPECT_TRUE(work.decrypt((h.dir / "elsewhere" / "scan.pdf.xml").string(), out2.string(), password, false).ok());
    EXPECT_EQ(readText(out2 / "scan.pdf"), content);
    // The Mac writer on a disc writes chunks of 2048 bytes and says so, so every reader finds them.
    writeText(h.dir / "plain" / "notes.txt", content);
    ASSERT_TRUE(work.encryptInto((h.dir / "plain" / "notes.txt").string(), disc.string(),
                                 SecureWString(kPassword), false)
                    .ok());
    const std::string written = readText(disc / "notes.txt.xml");
    EXPECT_NE(test_support::fromUtf16le(ByteBuffer(written.begin(), written.end()))
                  .find(u"<AlignmentLength>2048</AlignmentLength>"),
              std::u16string::npos);
    for (const auto reader : {ferry::engine::Layout::Mac, ferry::engine::Layout::Windows})
        EXPECT_EQ(ferry::test::decryptWithEngine((disc / "notes.txt.xml").string(), {kPasswordText}, reader),
                  content);
}

TEST_F(EngineFlows, AHeaderWithoutContentAndDamagedContent) {
    writeEncrypted(root / "empty.txt.xml", "", kPassword);
    writeEncrypted(root / "pad.txt.xml", std::string(40, 'p'), kPassword);
    writeEncrypted(root / "cut.txt.xml", std::string(40, 'c'), kPassword);
    // A pad count above 15, and content that is not a whole number of blocks.
    ByteBuffer header;
    std::uint16_t pad = 0;
    std::uint64_t d = 0;
    ASSERT_EQ(MacFileReader::readHeader(ferry::text::fromUtf8((root / "pad.txt.xml").string()), 512, header,
                                        pad, d),
              0);
    auto bytes = test_support::readFile(root / "pad.txt.xml");
    bytes[d - 8] = 16;
    test_support::writeFile(root / "pad.txt.xml", bytes);
    fs::resize_file(root / "cut.txt.xml", fs::file_size(root / "cut.txt.xml") - 5);
    start();
    h.table.passwords().set(SecureWString(kPassword));

    select({u"empty.txt.xml"});
    h.sheets.panelChoices = {{out.string()}};
    h.table.decryptFileFolder();
    EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_DECRYPTION_SUCCESS_DLG"));
    EXPECT_FALSE(fs::exists(out / "empty.txt"));

    for (const char16_t* name : {u"pad.txt.xml", u"cut.txt.xml"}) {
        h.sheets.shown.clear();
        select({name});
        h.sheets.panelChoices = {{out.string()}};
        h.table.decryptFileFolder();
        EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_DECRYPTION_FAILED_DLG"));
    }
    EXPECT_TRUE(fs::is_empty(out)); // nothing half-made under any name
}

// ---- encryption in place ----

TEST_F(EngineFlows, EncryptingInPlaceWritesTheMacLayout) {
    const std::string seventeen = randomBytes(17, 3), thirtyTwo = randomBytes(32, 4);
    writeText(root / "a.txt", seventeen);
    writeText(root / "b.bin", thirtyTwo);
    start();
    encryptRows({u"a.txt", u"b.bin"});
    EXPECT_EQ(h.sheets.texts().back(), formatMessage(key("MESSAGE_ENCRYPTION_SUCCESS_DLG"),
                                                     std::vector<FormatArgument>{std::int64_t{2}}));
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_FALSE(fs::exists(root / "b.bin"));
    EXPECT_EQ(plainOf(root / "a.txt.xml"), seventeen);
    EXPECT_EQ(plainOf(root / "b.bin.xml"), thirtyTwo);
    for (const auto& [name, padCount] : {std::pair{"a.txt.xml", 15}, std::pair{"b.bin.xml", 0}}) {
        ByteBuffer header;
        std::uint16_t pad = 99;
        std::uint64_t d = 0;
        ASSERT_EQ(
            MacFileReader::readHeader(ferry::text::fromUtf8((root / name).string()), 512, header, pad, d), 0);
        EXPECT_EQ(pad, padCount) << name;
        const std::u16string text = test_support::fromUtf16le(header);
        EXPECT_NE(text.find(u"version=\"3.4.0\""), std::u16string::npos);
        EXPECT_NE(text.find(u"<created>Mon, 10 Jul 2009 16:11:20 UT-0800</created>"), std::u16string::npos);
        EXPECT_NE(text.find(u"<AlignmentLength>512</AlignmentLength>"), std::u16string::npos);
        // A 16-byte file key: AES-128.
        ByteBuffer iv;
        ferry::SecureBuffer fek, success;
        ASSERT_EQ(RSFileParser().getFileEncryptionKeyFromXML(
                      header, test_support::passwordRequest({kPassword}), iv, fek, success),
                  0);
        EXPECT_EQ(fek.size(), 16u);
    }
    // Two files encrypted with the same password get different keys.
    EXPECT_NE(test_support::readFile(root / "a.txt.xml"), test_support::readFile(root / "b.bin.xml"));
}

TEST_F(EngineFlows, AHeaderOf1000BytesGets16FillerBytesAndContentAt1024) {
    // The header's length follows the file name's: find the name that makes it 1000 bytes.
    ASSERT_TRUE(cryptoReady());
    ByteBuffer probe;
    ASSERT_EQ(RSFileParser().buildXML(u"x", test_support::passwordRequest({kPassword}),
                                      test_support::goldenFEK(), test_support::goldenIV(), probe),
              0);
    ASSERT_LT(probe.size(), 1000u);
    const std::string name((1000 - probe.size()) / 2 + 1, 'n');
    const std::string content = randomBytes(700, 5);
    writeText(root / name, content);
    start();
    encryptRows({ferry::text::fromUtf8(name)});
    const ByteBuffer file = test_support::readFile(root / (name + ".xml"));
    const std::u16string digits = test_support::fromUtf16le(std::span(file).subspan(130, 16));
    EXPECT_EQ(digits, u"000003e8"); // H = 1000
    ASSERT_GE(file.size(), 1024u + 704u);
    EXPECT_TRUE(std::all_of(file.begin() + 1000, file.begin() + 1016, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(file[1016], 700 % 16 == 0 ? 0 : 16 - 700 % 16); // the trailer at D - 8
    EXPECT_EQ(file.size(), 1024u + 704u);                     // the content at D = 1024
    EXPECT_EQ(plainOf(root / (name + ".xml")), content);
}

TEST_F(EngineFlows, AnEncryptedFileOfTheSameNameIsReplacedOnlyWhenTheUserSaysSo) {
    writeText(root / "a.txt", "the new text");
    writeEncrypted(root / "a.txt.xml", "another document", u"other-password");
    const ByteBuffer other = test_support::readFile(root / "a.txt.xml");
    start();
    encryptRows({u"a.txt"}); // Return: No
    ASSERT_GE(h.sheets.shown.size(), 2u);
    EXPECT_EQ(h.sheets.shown[1].description, "YesNoDlg");
    EXPECT_EQ(
        h.sheets.shown[1].text,
        formatMessage(key("MESSAGE_OVERWRITE_YES_NO"),
                      std::vector<FormatArgument>{ferry::text::fromUtf8((root / "a.txt.xml").string())}));
    EXPECT_EQ(readText(root / "a.txt"), "the new text");
    EXPECT_EQ(test_support::readFile(root / "a.txt.xml"), other);

    h.sheets.shown.clear();
    h.sheets.yesNoAnswers = {true};
    encryptRows({u"a.txt"});
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_EQ(plainOf(root / "a.txt.xml"), "the new text");
}

TEST_F(EngineFlows, TheWipeOverwritesEveryByteAndSparesOtherNames) {
    const std::string big = randomBytes(131072, 6);
    writeText(root / "big.bin", big);
    writeText(root / "linked.txt", "kept under its other name");
    fs::create_directories(root / "keep");
    fs::create_hard_link(root / "linked.txt", root / "keep" / "other.txt");
    start();
    const int watcher = ::open((root / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(watcher, 0);
    encryptRows({u"big.bin", u"linked.txt"});
    std::string after(131072, 'x');
    ASSERT_EQ(::pread(watcher, after.data(), after.size(), 0), 131072);
    ::close(watcher);
    EXPECT_EQ(after, std::string(131072, '0')); // every byte overwritten before the name went
    EXPECT_FALSE(fs::exists(root / "big.bin"));
    EXPECT_EQ(plainOf(root / "big.bin.xml"), big);
    // A file with another name loses only this one; its bytes stay for the other.
    EXPECT_FALSE(fs::exists(root / "linked.txt"));
    EXPECT_EQ(readText(root / "keep" / "other.txt"), "kept under its other name");
    EXPECT_EQ(plainOf(root / "linked.txt.xml"), "kept under its other name");
}

// In a folder being encrypted, encrypted files stay as they are, and so do the drive's program files,
// also under another name (known by identity).
TEST_F(EngineFlows, FoldersKeepEncryptedAndProgramFilesAsTheyAre) {
    const auto bundle = prepareDrive();
    writeText(root / "docs" / "a.txt", "alpha");
    writeText(root / "docs" / "sub" / "b.txt", "bravo");
    writeEncrypted(root / "docs" / "c.txt.xml", "charlie", kPassword);
    fs::create_hard_link(root / "ferrywin", root / "docs" / "explorer-copy");
    const ByteBuffer already = test_support::readFile(root / "docs" / "c.txt.xml");
    start();
    encryptRows({u"docs"});
    EXPECT_EQ(readText(root / "docs" / "explorer-copy"), "the explorer program");
    EXPECT_FALSE(fs::exists(root / "docs" / "explorer-copy.xml"));
    EXPECT_EQ(test_support::readFile(root / "docs" / "c.txt.xml"), already);
    EXPECT_EQ(plainOf(root / "docs" / "a.txt.xml"), "alpha");
    EXPECT_EQ(plainOf(root / "docs" / "sub" / "b.txt.xml"), "bravo");
    EXPECT_FALSE(fs::exists(root / "docs" / "a.txt"));
    EXPECT_FALSE(fs::exists(root / "docs" / "sub" / "b.txt"));
    for (const auto& [path, content] : bundle)
        EXPECT_EQ(readText(path), content) << path;
}

TEST_F(EngineFlows, ReadOnlyItemsGainOnlyTheOwnersWrite) {
    writeText(root / "single.txt", "single");
    writeText(root / "locked" / "r.txt", "read only");
    writeText(root / "locked" / "inner" / "s.txt", "inner");
    using P = fs::perms;
    const P r = P::owner_read | P::group_read | P::others_read, x = P::owner_exec | P::group_exec;
    fs::permissions(root / "single.txt", r);
    fs::permissions(root / "locked" / "r.txt", r);
    fs::permissions(root / "locked" / "inner" / "s.txt", P::owner_read | P::group_read);
    fs::permissions(root / "locked" / "inner", P::owner_read | P::group_read | x);
    fs::permissions(root / "locked", r | x | P::others_exec);
    start();
    encryptRows({u"locked", u"single.txt"});
    EXPECT_EQ(h.sheets.texts().back(), formatMessage(key("MESSAGE_ENCRYPTION_SUCCESS_DLG"),
                                                     std::vector<FormatArgument>{std::int64_t{3}}));
    EXPECT_EQ(plainOf(root / "single.txt.xml"), "single");
    EXPECT_EQ(plainOf(root / "locked" / "r.txt.xml"), "read only");
    EXPECT_EQ(plainOf(root / "locked" / "inner" / "s.txt.xml"), "inner");
    // The folders gained the owner's write and nothing else; no one else may write anything.
    EXPECT_EQ(fs::status(root / "locked").permissions(), r | x | P::others_exec | P::owner_write);
    EXPECT_EQ(fs::status(root / "locked" / "inner").permissions(),
              P::owner_read | P::group_read | x | P::owner_write);
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_EQ(e.status().permissions() & (P::group_write | P::others_write), P::none) << e.path();
}

TEST_F(EngineFlows, FoldersDecryptWholeAndReplaceWhatWasThereOnlyAtTheEnd) {
    writeEncrypted(root / "docs" / "a.txt.xml", "alpha", kPassword);
    writeEncrypted(root / "docs" / "sub" / "b.txt.xml", "bravo", kPassword);
    writeText(out / "docs" / "old.txt", "old");
    start();
    select({u"docs"});
    writeText(root / "docs" / "sub" / "plain.txt", "plain"); // copied as it is
    h.table.passwords().set(SecureWString(kPassword));
    h.sheets.panelChoices = {{out.string()}};
    h.sheets.yesNoAnswers = {true};
    h.table.decryptFileFolder();
    EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_DECRYPTION_SUCCESS_DLG"));
    EXPECT_EQ(readText(out / "docs" / "a.txt"), "alpha");
    EXPECT_EQ(readText(out / "docs" / "sub" / "b.txt"), "bravo");
    EXPECT_EQ(readText(out / "docs" / "sub" / "plain.txt"), "plain");
    EXPECT_FALSE(fs::exists(out / "docs" / "old.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(EngineFlows, DeletingRemovesWithoutOverwritingAndNeverFollowsALink) {
    const fs::path outside = h.dir / "outside";
    writeText(outside / "precious.txt", "not on the drive");
    writeText(root / "docs" / "a.txt", "alpha");
    writeText(root / "docs" / "locked" / "b.txt", "bravo");
    fs::create_directory_symlink(outside, root / "docs" / "link");
    fs::permissions(root / "docs" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    start();
    const int watcher = ::open((root / "docs" / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(watcher, 0);
    select({u"docs"});
    h.table.removeFileFolder(); // Return: Yes
    EXPECT_FALSE(fs::exists(root / "docs"));
    EXPECT_EQ(readText(outside / "precious.txt"), "not on the drive");
    char bytes[5] = {};
    EXPECT_EQ(::pread(watcher, bytes, 5, 0), 5);
    ::close(watcher);
    EXPECT_EQ(std::string(bytes, 5), "alpha"); // removed, not overwritten
    EXPECT_EQ(h.sheets.texts().size(), 1u);    // no failure to report
}

// A name encrypted in place or deleted while the file has another name: the person learns which file
// other names still show, and where.
TEST_F(EngineFlows, OtherNamesThatStillShowAFileAreNamed) {
    writeText(root / "docs" / "a.txt", "alpha");
    fs::create_directories(root / "old");
    fs::create_hard_link(root / "docs" / "a.txt", root / "old" / "a-copy.txt");
    writeText(root / "docs" / "b.txt", "bravo");
    fs::create_hard_link(root / "docs" / "b.txt", root / "old" / "b-copy.txt");
    start();
    encryptRows({u"docs"});
    EXPECT_EQ(plainOf(root / "docs" / "a.txt.xml"), "alpha");
    EXPECT_EQ(readText(root / "old" / "a-copy.txt"), "alpha");
    const std::u16string encrypted = h.sheets.texts().back();
    EXPECT_EQ(encrypted.find(key("MESSAGE_OTHER_NAMES_ENCRYPTED").substr(0, 40)), 0u) << ferry::text::toUtf8(encrypted);
    for (const char* name : {"a-copy.txt", "b-copy.txt"})
        EXPECT_NE(encrypted.find(ferry::text::fromUtf8((root / "old" / name).string())), std::u16string::npos) << name;

    select({u"old"});
    const auto told = h.sheets.texts().size();
    fs::create_hard_link(root / "old" / "a-copy.txt", root / "kept.txt");
    h.table.removeFileFolder(); // Return: Yes
    EXPECT_FALSE(fs::exists(root / "old"));
    ASSERT_EQ(h.sheets.texts().size(), told + 2); // the question, then the message
    const std::u16string deleted = h.sheets.texts().back();
    EXPECT_EQ(deleted.find(key("MESSAGE_OTHER_NAMES_DELETED").substr(0, 30)), 0u) << ferry::text::toUtf8(deleted);
    EXPECT_NE(deleted.find(ferry::text::fromUtf8((root / "kept.txt").string())), std::u16string::npos);
}

// ---- adding and opening ----

TEST_F(EngineFlows, AddingEncryptsAndCopiesEncryptedFilesUnchanged) {
    const fs::path home = h.dir / "home";
    const std::string photo = randomBytes(70000, 7);
    writeText(home / "photo.jpg", photo);
    writeEncrypted(home / "old.txt.xml", "old", u"other-password");
    writeText(home / "album" / "a.jpg", "a");
    writeText(home / "album" / "deep" / "b.jpg", "b");
    start();
    h.table.passwords().set(SecureWString(kPassword));
    h.sheets.panelChoices = {
        {(home / "photo.jpg").string(), (home / "old.txt.xml").string(), (home / "album").string()}};
    h.sheets.copyEncryptRows = {0};
    h.table.addFileFolder();
    EXPECT_EQ(plainOf(root / "photo.jpg.xml"), photo);
    EXPECT_EQ(test_support::readFile(root / "old.txt.xml"), test_support::readFile(home / "old.txt.xml"));
    EXPECT_EQ(plainOf(root / "album" / "a.jpg.xml"), "a");
    EXPECT_EQ(plainOf(root / "album" / "deep" / "b.jpg.xml"), "b");
    EXPECT_EQ(readText(home / "photo.jpg"), photo); // the source stays
    EXPECT_EQ(h.sheets.texts().back(), formatMessage(key("MESSAGE_ENCRYPTION_SUCCESS_DLG"),
                                                     std::vector<FormatArgument>{std::int64_t{3}}));
}

TEST_F(EngineFlows, OpeningDecryptsIntoAPrivateWorkingCopy) {
    writeEncrypted(root / "notes.txt.xml", "meeting notes", kPassword);
    start();
    select({u"notes.txt.xml"});
    h.sheets.passwordTries = {typed(kPassword)};
    h.table.openFile();
    ASSERT_EQ(h.desktop.opened.size(), 1u);
    const fs::path copy = h.desktop.opened[0];
    EXPECT_EQ(copy.filename(), "notes.txt");
    EXPECT_EQ(readText(copy), "meeting notes");
    EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(copy.string().starts_with(h.session.tempLocation));
}

// ---- the other programs read what Ferrymac writes, and the reverse ----

const std::size_t kSizes[] = {1, 15, 16, 17, 511, 512, 513, 1000, 2047, 2048, 4097, 70000};

TEST_F(EngineFlows, FilesOfEverySizeWrittenHereAreReadByTheToolAndTheWindowsReader) {
    std::map<std::string, std::string> written;
    std::vector<std::u16string> names;
    for (const std::size_t n : kSizes) {
        const std::string name = "f" + std::to_string(n) + ".bin";
        written[name] = randomBytes(n, static_cast<unsigned>(n));
        writeText(root / name, written[name]);
        names.push_back(ferry::text::fromUtf8(name));
    }
    start();
    encryptRows(names);
    const fs::path tool = fs::path(FERRY_DEFAULT_BIN_DIR) / "ferry";
    ASSERT_TRUE(fs::exists(tool)) << tool; // built before these tests
    for (const auto& [name, content] : written) {
        const fs::path file = root / (name + ".xml");
        EXPECT_EQ(
            ferry::test::decryptWithEngine(file.string(), {kPasswordText}, ferry::engine::Layout::Windows),
            content)
            << name;
        const fs::path into = h.dir / "by-tool";
        const std::string command = "FERRY_PASSWORD='" + kPasswordText + "' FERRY_REGISTRY_DIR='" +
                                    (h.dir / "settings").string() + "' '" + tool.string() + "' decrypt -o '" +
                                    into.string() + "' '" + file.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << name;
        EXPECT_EQ(readText(into / name), content) << name;
    }
}

// The Windows writer (Ferrywin's and the command-line tool's): the header builder, AES-256,
// AlignmentLength = the sector size of the destination, `sector` bytes here.
void writeWithWindowsWriter(const fs::path& plain, const fs::path& folder, std::uint32_t sector) {
    namespace eng = ferry::engine;
    eng::EncryptSettings settings;
    settings.keys.passwords.push_back(SecureWString(kPassword));
    settings.aesBits = 256;
    Volumes volumes;
    volumes.sector = sector;
    eng::RunOptions options;
    options.volumes = &volumes;
    eng::Run run({}, options);
    eng::Outcome failure;
    const auto source = eng::sourceAt(plain.string(), failure);
    ASSERT_TRUE(source);
    int error = 0;
    ASSERT_TRUE(eng::encryptItem(run, *source, eng::Folder::open(folder.string(), error), settings).ok());
}

// Written for drives with 512-, 2048- and 4096-byte sectors, read here from an ordinary drive (block size
// 512): every file decrypts to its own bytes, through decryption to a folder and through opening.
TEST_F(EngineFlows, FilesOfEverySizeFromTheWindowsWriterDecryptHere) {
    std::map<std::string, std::string> written;
    for (const std::uint32_t sector : {512u, 2048u, 4096u}) {
        for (const std::size_t n : kSizes) {
            const std::string name = "w" + std::to_string(sector) + "-" + std::to_string(n) + ".bin";
            written[name] = randomBytes(n, static_cast<unsigned>(n + sector));
            const fs::path plain = h.dir / "windows" / name;
            writeText(plain, written[name]);
            writeWithWindowsWriter(plain, root, sector);
        }
    }
    const std::string stated = readText(root / "w4096-1000.bin.xml");
    EXPECT_NE(test_support::fromUtf16le(ByteBuffer(stated.begin(), stated.end()))
                  .find(u"<AlignmentLength>4096</AlignmentLength>"),
              std::u16string::npos);
    start();
    std::vector<std::u16string> names;
    for (const auto& [name, content] : written)
        names.push_back(ferry::text::fromUtf8(name + ".xml"));
    h.table.passwords().set(SecureWString(kPassword));
    select(names);
    h.sheets.panelChoices = {{out.string()}};
    h.table.decryptFileFolder();
    EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_DECRYPTION_SUCCESS_DLG"));
    for (const auto& [name, content] : written)
        EXPECT_EQ(readText(out / name), content) << name;

    for (const char16_t* name : {u"w2048-70000.bin.xml", u"w4096-4097.bin.xml"}) {
        h.desktop.opened.clear();
        select({name});
        h.table.openFile();
        ASSERT_EQ(h.desktop.opened.size(), 1u);
        const std::string plainName = ferry::text::toUtf8(std::u16string(name).substr(0, std::u16string(name).size() - 4));
        EXPECT_EQ(readText(h.desktop.opened.front()), written[plainName]) << plainName;
    }
}

// A header that states a chunk size no reader can use: the file is refused as damaged, and the flow says
// it failed; nothing is written, no password asked.
TEST_F(EngineFlows, AnUnusableStatedChunkSizeIsRefused) {
    ASSERT_TRUE(cryptoReady());
    ByteBuffer header;
    ASSERT_EQ(ferry::container::CRSFileParser().createXML(u"", u"odd.txt", test_support::passwordRequest({kPassword}),
                                                          test_support::goldenFEK(), test_support::goldenIV(),
                                                          header, u"1000", 0),
              S_OK);
    const std::string content = randomBytes(3000, 7);
    test_support::writeFile(root / "odd.txt.xml",
                            test_support::layOut(header, 512, ByteBuffer(content.begin(), content.end()),
                                                 test_support::goldenFEK()));
    start();
    h.table.passwords().set(SecureWString(kPassword));
    select({u"odd.txt.xml"});
    h.sheets.panelChoices = {{out.string()}};
    h.table.decryptFileFolder();
    EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_DECRYPTION_FAILED_DLG"));
    EXPECT_TRUE(fs::is_empty(out));
    h.desktop.opened.clear();
    h.table.openFile();
    EXPECT_TRUE(h.desktop.opened.empty());
}

// ---- nothing lost when a file operation fails ----

// Each original unchanged, or gone and replaced by NAME.xml that decrypts to it; nothing else below the
// folder (no temporary or half-written file under any name).
void expectSourcesSafe(const fs::path& folder, const std::map<std::string, std::string>& originals,
                       const std::string& context) {
    std::set<std::string> expected;
    for (const auto& [rel, content] : originals) {
        const fs::path plain = folder / rel, encrypted = folder / (rel + ".xml");
        if (fs::exists(plain)) {
            EXPECT_EQ(readText(plain), content) << context << " " << rel;
            expected.insert(rel);
        }
        if (fs::exists(encrypted)) {
            EXPECT_EQ(ferry::test::decryptWithEngine(encrypted.string(), {kPasswordText},
                                                     ferry::engine::Layout::Mac),
                      content)
                << context << " " << rel;
            expected.insert(rel + ".xml");
        }
        EXPECT_TRUE(fs::exists(plain) || fs::exists(encrypted)) << context << " " << rel << " lost";
    }
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            found.insert(fs::relative(e.path(), folder).string());
    EXPECT_EQ(found, expected) << context;
}

TEST(EngineFlowsFaults, EncryptingInPlaceAndAddingLoseNothingWhereverAFileOperationFails) {
    if (!ferry::io::faultInjectionAvailable())
        GTEST_SKIP() << "this build cannot inject faults";
    const std::map<std::string, std::string> files{
        {"a.txt", "A"}, {"b.bin", randomBytes(700, 8)}, {"sub/c.bin", randomBytes(70000, 9)}};
    for (const bool adding : {false, true}) {
        int failedRuns = 0; // runs a fault made fail (it was not retried or absorbed)
        std::uint64_t n = 1;
        for (;; ++n) {
            Volumes volumes;
            EngineFileWork work(&volumes);
            Harness h(&work);
            const fs::path root = h.medium("STICK", false);
            const fs::path home = h.dir / "home";
            const fs::path where = adding ? home : root;
            for (const auto& [rel, content] : files)
                writeText(where / "set" / rel, content);
            ASSERT_TRUE(h.start(drive(root.string())));
            h.table.passwords().set(SecureWString(kPassword));
            h.tableView.select({0});
            if (adding) {
                h.sheets.panelChoices = {{(home / "set").string()}};
                h.sheets.copyEncryptRows = {0};
            }
            ferry::io::setFaultPlan({n, n % 2 == 0 ? ENOSPC : EIO, n % 3 == 0});
            const std::uint64_t before = ferry::io::operationCount();
            adding ? h.table.addFileFolder() : h.table.encryptFileFolder();
            const bool reached = ferry::io::operationCount() - before >= n;
            ferry::io::setFaultPlan({});
            const std::string context =
                (adding ? "adding, fault at " : "in place, fault at ") + std::to_string(n);
            if (adding) {
                // The sources stay; the drive holds the whole encrypted folder or nothing of it.
                for (const auto& [rel, content] : files)
                    EXPECT_EQ(readText(home / "set" / rel), content) << context;
                if (fs::exists(root / "set")) {
                    for (const auto& [rel, content] : files)
                        EXPECT_EQ(ferry::test::decryptWithEngine((root / "set" / (rel + ".xml")).string(),
                                                                 {kPasswordText}, ferry::engine::Layout::Mac),
                                  content)
                            << context;
                }
                for (const auto& e : fs::directory_iterator(root))
                    EXPECT_EQ(e.path().filename(), "set") << context << ": left over " << e.path();
            } else {
                expectSourcesSafe(root / "set", files, context);
            }
            if (!h.sheets.shown.empty() &&
                h.sheets.shown.back().text != formatMessage(key("MESSAGE_ENCRYPTION_SUCCESS_DLG"),
                                                            std::vector<FormatArgument>{std::int64_t{3}}))
                ++failedRuns;
            if (!reached)
                break;
            ASSERT_LT(n, 2000u);
        }
        // Every file operation of the run was made to fail once, and many of those failures ended it.
        EXPECT_GT(n, 20u) << (adding ? "adding" : "in place");
        EXPECT_GT(failedRuns, 10) << (adding ? "adding" : "in place");
        RecordProperty(adding ? "operations_adding" : "operations_in_place", static_cast<int>(n - 1));
    }
}

} // namespace
