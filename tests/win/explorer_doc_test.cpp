// The explorer document's rows and cells, the folder order, the recognition of encrypted files, the
// commands' enable rules and the command line.
#include "win_fakes.h"

#include "platform/folder_listing.h"
#include "win/command_line.h"
#include "win/commands.h"
#include "win/explorer_doc.h"
#include "win/help_document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace ferry;
using namespace win_test;
namespace fs = std::filesystem;

namespace {

TEST(CellTexts, SizeIsRoundedUpToWholeKilobytes) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0}, {1, 1}, {1023, 1}, {1024, 1}, {1025, 2}, {1048576, 1024}, {1234567, 1206}};
    for (auto [bytes, kb] : cases)
        EXPECT_EQ(win::sizeInKilobytes(bytes), kb) << bytes;
}

TEST(CellTexts, DateHasEnglishMonthDayAndYear) {
    // The value is copied into a string because the pointer getenv returns may no longer be valid
    // once setenv changes TZ.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(win::dateText(0), u"Jan-01-1970");
    // 1765584000 is midnight UTC on the 13th of December, 346 days after the year's start of
    // 1735689600.
    EXPECT_EQ(win::dateText(1765584000), u"Dec-13-2025");
    EXPECT_EQ(win::dateText(1740787200), u"Mar-01-2025");
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // The same instant, 1740787200, is midnight UTC on the first of March but 19:00 on the 28th of
    // February at UTC-5, so dateText converts to the local zone rather than to UTC.
    EXPECT_EQ(win::dateText(1740787200), u"Feb-28-2025") << "the local date";
    // The old environment is put back exactly, either the saved value or no TZ at all, and tzset
    // is called again so later tests see it.
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// For an Encrypted row, typeExtension drops a trailing ".xml" in any case and takes the extension
// of what remains. Plain and Pending rows use their last extension. Folders, names without a dot,
// a leading-dot name and a trailing dot all give an empty extension.
TEST(CellTexts, TypeComesFromTheContainedFilesExtension) {
    struct Case {
        const char* name;
        win::Recognition recognition;
        bool folder;
        const char* extension;
    } cases[] = {
        {"report.pdf.xml", win::Recognition::Encrypted, false, "pdf"},
        {"report.pdf.XML", win::Recognition::Encrypted, false, "pdf"},
        {"report.pdf.xml", win::Recognition::Plain, false, "xml"}, // a plain XML document
        {"notes.xml", win::Recognition::Encrypted, false, ""},     // encrypted file of no extension
        {"archive.tar.gz", win::Recognition::Plain, false, "gz"},
        {"README", win::Recognition::Plain, false, ""},
        {".profile", win::Recognition::Plain, false, ""},
        {"trailing.", win::Recognition::Plain, false, ""},
        {"Reports.old", win::Recognition::Plain, true, ""},
        {"data.xml", win::Recognition::Pending, false, "xml"},
    };
    // Each case fills only the three fields typeExtension reads, on an otherwise default row.
    for (const auto& c : cases) {
        win::FileRow row;
        row.name = c.name;
        row.recognition = c.recognition;
        row.isFolder = c.folder;
        EXPECT_EQ(win::typeExtension(row), c.extension) << c.name;
    }
    // fallbackTypeName upper-cases the extension, digits included, and appends " File". An empty
    // extension leaves just "File".
    EXPECT_EQ(win::fallbackTypeName("xyz"), u"XYZ File");
    EXPECT_EQ(win::fallbackTypeName("Abc1"), u"ABC1 File");
    EXPECT_EQ(win::fallbackTypeName(""), u"File");
}

TEST(CellTexts, EncryptedColumn) {
    // A default-constructed row shows an empty Encrypted cell, as a file whose recognition has not
    // run yet.
    win::FileRow row;
    EXPECT_EQ(win::encryptedText(row), u"") << "pending: not yet known";
    row.recognition = win::Recognition::Encrypted;
    EXPECT_EQ(win::encryptedText(row), u"Yes");
    row.recognition = win::Recognition::Plain;
    EXPECT_EQ(win::encryptedText(row), u"No");
}

// listRows puts folders before files and orders each group without regard to case. Digit runs
// compare by value, so "beta 9" precedes "beta 10". Among equal values "file02" precedes "file2",
// and a leading dot sorts before letters.
TEST(FolderRows, FoldersFirstThenNamesAsAFileManagerShowsThem) {
    TempDir dir;
    for (const char* f : {"zeta", "Alpha", "beta 10", "beta 9"})
        fs::create_directories(dir / f);
    for (const char* f : {"file10.txt", "file2.txt", "File1.txt", "b.txt", "A.txt", ".hidden", "file02.txt"})
        writeText(dir / f, "x");
    // The symlink points at an existing system folder, so the test can check that its target is
    // not followed.
    fs::create_symlink("/etc", dir / "link-to-etc");

    // listRows is static and reads the folder straight from a path string, without a document
    // instance.
    const win::FolderRows listed = win::CKVExplorerDoc::listRows(dir.path().string());
    ASSERT_EQ(listed.error, 0);
    std::vector<std::string> names;
    for (const auto& r : listed.rows)
        names.push_back(r.name);
    const std::vector<std::string> expected = {"Alpha",      "beta 9",    "beta 10",    "zeta",
                                               ".hidden",    "A.txt",     "b.txt",      "File1.txt",
                                               "file02.txt", "file2.txt", "file10.txt", "link-to-etc"};
    EXPECT_EQ(names, expected);
    const auto& link = listed.rows.back();
    EXPECT_TRUE(link.isLink);
    // The row reflects the link itself as lstat would see it, not the folder it points to.
    EXPECT_FALSE(link.isFolder) << "a link to a folder is never followed";
    EXPECT_EQ(link.recognition, win::Recognition::Plain);
    EXPECT_EQ(listed.rows.front().path, (dir / "Alpha").string());
    // Folders and links are Plain as soon as they are listed. Regular files, such as the hidden
    // file at index 4, start as Pending until recogniseRows runs.
    EXPECT_EQ(listed.rows.front().recognition, win::Recognition::Plain);
    EXPECT_EQ(listed.rows[4].recognition, win::Recognition::Pending);

    // The symlink to a folder is not counted, so only the four real subfolders are returned.
    // hasSubfolder is false for the empty "zeta".
    EXPECT_EQ(win::CKVExplorerDoc::subfolders(dir.path().string()).size(), 4u);
    EXPECT_TRUE(platform::hasSubfolder(dir.path().string()));
    EXPECT_FALSE(platform::hasSubfolder((dir / "zeta").string()));

    // A folder that does not exist is reported through a nonzero error and an empty row list, not
    // by throwing.
    const win::FolderRows missing = win::CKVExplorerDoc::listRows((dir / "gone").string());
    EXPECT_NE(missing.error, 0);
    EXPECT_TRUE(missing.rows.empty());
}

// recogniseRows turns Pending rows into Encrypted or Plain by reading their content. The name
// alone decides nothing, as the look-alike ".xml" names show.
TEST(FolderRows, RecognitionTellsEncryptedFilesFromLookAlikes) {
    TempDir dir;
    fs::copy_file(goldenEncryptedFile(), dir / "report.pdf.xml");
    // The header alone, without the content its trailer promises: not an encrypted file.
    {
        std::ifstream in(goldenEncryptedFile(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // The file is cut to its first 600 bytes: a header whose trailer refers to content that is
        // no longer there.
        writeText(dir / "cut.doc.xml", bytes.substr(0, 600));
    }
    writeText(dir / "plain.xml", "<?xml version=\"1.0\"?><a/>");
    writeText(dir / "empty.txt", "");
    // This link points at the real encrypted file, yet it must still come out Plain because
    // recognition does not follow links.
    fs::create_symlink(dir / "report.pdf.xml", dir / "link.pdf.xml");

    win::FolderRows listed = win::CKVExplorerDoc::listRows(dir.path().string());
    win::recogniseRows(listed.rows, 512);
    std::map<std::string, win::Recognition> got;
    for (const auto& r : listed.rows)
        got[r.name] = r.recognition;
    EXPECT_EQ(got["report.pdf.xml"], win::Recognition::Encrypted);
    EXPECT_EQ(got["cut.doc.xml"], win::Recognition::Plain);
    EXPECT_EQ(got["plain.xml"], win::Recognition::Plain);
    EXPECT_EQ(got["empty.txt"], win::Recognition::Plain);
    EXPECT_EQ(got["link.pdf.xml"], win::Recognition::Plain) << "links are not followed";
}

TEST(Document, RootLabelAndContainment) {
    // The trailing slash is dropped from the root. rootLabel is the root's last path component.
    win::CKVExplorerDoc doc("/media/ann/STICK/");
    EXPECT_EQ(doc.root(), "/media/ann/STICK");
    EXPECT_EQ(doc.rootLabel(), "STICK");
    EXPECT_TRUE(doc.contains("/media/ann/STICK"));
    EXPECT_TRUE(doc.contains("/media/ann/STICK/a/b"));
    // contains compares whole path components, so a sibling that shares a prefix ("STICK2") and
    // the root's parent are both outside.
    EXPECT_FALSE(doc.contains("/media/ann/STICK2"));
    EXPECT_FALSE(doc.contains("/media/ann"));
    // For the filesystem root there is no last component, so the label is "/" itself.
    EXPECT_EQ(win::CKVExplorerDoc("/").rootLabel(), "/");
}

// In these cases encrypt needs a plain file and a writable drive, and remove is off only on
// optical media. Decrypt follows anyEncrypted on a writable drive but stays enabled on optical
// media even when no encrypted file is selected.
TEST(Commands, FileListPopupEnabling) {
    struct Case {
        bool optical, anyEncrypted, anyPlain;
        bool encrypt, decrypt, remove;
    } cases[] = {
        {false, true, false, false, true, true}, // only encrypted files
        {false, false, true, true, false, true}, // only plain files
        {false, true, true, true, true, true},   // both
        {true, true, true, false, true, false},  // optical: no encrypt, no delete
        {true, false, true, false, true, false},
    };
    for (const auto& c : cases) {
        const win::FileMenuState s = win::fileMenuState(c.optical, c.anyEncrypted, c.anyPlain);
        EXPECT_EQ(s.encrypt, c.encrypt);
        EXPECT_EQ(s.decrypt, c.decrypt);
        EXPECT_EQ(s.remove, c.remove);
    }
    // folderMenuState takes only the optical flag. Optical media keep Open and Decrypt but lose
    // Encrypt Folder and Delete.
    const win::FolderMenuState cd = win::folderMenuState(true);
    EXPECT_TRUE(cd.open && cd.decrypt);
    EXPECT_FALSE(cd.encryptFolder || cd.remove);
    const win::FolderMenuState disk = win::folderMenuState(false);
    EXPECT_TRUE(disk.open && disk.decrypt && disk.encryptFolder && disk.remove);
}

// In these cases the toggle item is enabled only when the fourth argument is true, and the third
// argument picks between the suspend and reinstate texts. A first argument of 2, or an optical
// drive, disables the set item.
TEST(Commands, DeviceDefaultPasswordItems) {
    auto s = win::defaultPasswordMenuState(0, false, false, false);
    EXPECT_TRUE(s.setEnabled);
    EXPECT_FALSE(s.toggleEnabled) << "nothing to suspend before a password was ever set";
    s = win::defaultPasswordMenuState(2, false, false, false);
    EXPECT_FALSE(s.setEnabled) << "certificate-only policy";
    s = win::defaultPasswordMenuState(3, true, false, false);
    EXPECT_FALSE(s.setEnabled) << "optical drive";
    s = win::defaultPasswordMenuState(0, false, true, true);
    EXPECT_TRUE(s.toggleEnabled);
    EXPECT_EQ(s.toggleText, win::kSuspendDefaultText);
    s = win::defaultPasswordMenuState(0, false, false, true);
    EXPECT_TRUE(s.toggleEnabled);
    EXPECT_EQ(s.toggleText, win::kReinstateDefaultText);
}

TEST(Commands, TableHoldsTheTextsAndKeys) {
    // The shortcut keys are kept as a list, so one command can have several bindings, as Paste
    // does.
    EXPECT_EQ(win::commandInfo(win::Command::Refresh).keys, std::vector<std::string_view>{"F5"});
    EXPECT_EQ(win::commandInfo(win::Command::Paste).keys,
              (std::vector<std::string_view>{"Ctrl+V", "Shift+Ins"}));
    EXPECT_EQ(win::commandInfo(win::Command::AddFiles).text, u"&Add Files/Folders");
    // The numeric identifier of a command is fixed by its enumerator value, so the test pins that
    // value.
    EXPECT_EQ(static_cast<int>(win::Command::DecryptFiles), 32813);
    // withoutMnemonic removes a single '&' and collapses a doubled "&&" into a literal '&'.
    EXPECT_EQ(win::withoutMnemonic(u"D&elete"), u"Delete");
    EXPECT_EQ(win::withoutMnemonic(u"Save && Go"), u"Save & Go");
}

TEST(CommandLine, Options) {
    // With no arguments the window binds to the executable's own location and reports no error.
    auto cl = win::parseCommandLine({});
    EXPECT_EQ(cl.bind.mode, win::BindMode::Executable);
    EXPECT_TRUE(cl.error.empty());
    cl = win::parseCommandLine({"--drive", "/media/ann/STICK"});
    EXPECT_EQ(cl.bind.mode, win::BindMode::Drive);
    EXPECT_EQ(cl.bind.path, "/media/ann/STICK");
    // Option values are accepted both as the next argument and after '='. Unrelated flags such as
    // --quit-after-shown can be combined with them.
    cl = win::parseCommandLine({"--bind-folder=/tmp/demo", "--quit-after-shown"});
    EXPECT_EQ(cl.bind.mode, win::BindMode::Folder);
    EXPECT_EQ(cl.bind.path, "/tmp/demo");
    EXPECT_TRUE(cl.quitAfterShown);
    EXPECT_TRUE(win::parseCommandLine({"--help"}).help);
    EXPECT_TRUE(win::parseCommandLine({"--version"}).version);
    // The usage text is filled in alongside the help flag and names every binding option,
    // --bind-folder among them.
    EXPECT_NE(win::parseCommandLine({"--help"}).usage.find("--bind-folder"), std::string::npos);
    // Two binding options conflict, and a misspelt option or a missing value is also reported
    // through a non-empty error.
    EXPECT_FALSE(win::parseCommandLine({"--drive", "a", "--bind-folder", "b"}).error.empty());
    EXPECT_FALSE(win::parseCommandLine({"--drvie", "a"}).error.empty());
    EXPECT_FALSE(win::parseCommandLine({"--drive"}).error.empty());
    // With the second argument true, single-dash options and their values are skipped, so parsing
    // still finds --help after them.
    EXPECT_TRUE(win::parseCommandLine({"-platform", "offscreen", "--help"}, true).help)
        << "the toolkit's own options are left to it";
}

TEST(Help, DocumentIsWrittenPrivately) {
    TempDir dir;
    // writeHelpDocument returns the path it wrote inside the given folder. It returns an empty
    // path when given an empty folder path.
    const fs::path written = win::writeHelpDocument(dir.path());
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.filename(), "Removable_Storage_Access_Utility_Help.html");
    std::ifstream in(written);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, std::string(win::helpDocument()));
    // Masking with perms::all compares only the permission bits, which must be read and write for
    // the owner and nothing for anyone else.
    EXPECT_EQ(fs::status(written).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(win::writeHelpDocument({}).empty());
}

} // namespace
