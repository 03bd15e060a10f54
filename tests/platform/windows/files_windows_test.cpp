// The Windows platform layer on a real Windows file system (NTFS, or Wine's view of the build machine's):
// names refused, links and junctions never followed, renames that never replace, other programs' share
// modes, the wipe, the system registry and private folders.
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/io_seam.h"
#include "platform/private_folder.h"
#include "platform/registry.h"
#include "platform/wipe.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using namespace ferry;
using platform::FileHandle;
using platform::UniqueFd;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates the file and writes the bytes in binary mode, so no newline translation changes them.
void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class WindowsFiles : public ::testing::Test {
protected:
    // Each test gets a fresh folder and a handle to it. The io and platform calls below work
    // relative to that handle, not through full paths.
    void SetUp() override {
        m_root = test_support::makeTempFolder("ferry-win");
        ASSERT_FALSE(m_root.empty());
        m_dir.reset(platform::openFolder(platform::pathText(m_root).c_str()));
        ASSERT_TRUE(m_dir.valid()) << std::strerror(errno);
    }
    // The folder handle is closed before the tree is removed, because an open handle can stop
    // Windows from deleting it. Errors from the removal are ignored.
    void TearDown() override {
        m_dir.reset();
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    FileHandle dir() const { return m_dir.get(); }

    fs::path m_root;
    UniqueFd m_dir;
};

// A junction (a mount point reparse point) at `link` leading to the folder `target`; false where the
// file system cannot hold one.
bool makeJunction(const fs::path& link, const fs::path& target) {
    // The junction starts as an empty folder, which FSCTL_SET_REPARSE_POINT then turns into a
    // mount point.
    if (!::CreateDirectoryW(link.c_str(), nullptr))
        return false;
    // Backup semantics allow a folder to be opened at all. Together with the reparse-point flag,
    // the handle refers to the folder itself rather than to anything it might lead to.
    HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
    const std::wstring print = fs::absolute(target).wstring();
    // Both names are stored with their terminators. For a target C:\t, the substitute has 8 units
    // and the print name 4, so pathBytes is (8+1+4+1)*2 = 28. The buffer is then 44 bytes and
    // ReparseDataLength is 36.
    const std::size_t pathBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    // The first 8 bytes are the header: tag, data length and two reserved bytes that the vector
    // leaves at zero. The next 8 hold the two names' offsets and lengths, and the names follow.
    std::vector<unsigned char> buf(8 + 8 + pathBytes);
    // Writes a 16-bit field in little-endian order and keeps only the low 16 bits of v.
    auto put16 = [&](std::size_t at, std::size_t v) {
        buf[at] = static_cast<unsigned char>(v);
        buf[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buf.data(), &tag, 4);
    put16(4, 8 + pathBytes);                                  // ReparseDataLength
    put16(8, 0);                                              // SubstituteNameOffset
    // Lengths leave out the terminators, and offsets count from the start of the name area at byte
    // 16.
    put16(10, substitute.size() * sizeof(wchar_t));           // SubstituteNameLength
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));     // PrintNameOffset
    put16(14, print.size() * sizeof(wchar_t));                // PrintNameLength
    std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                                      nullptr, 0, &returned, nullptr);
    ::CloseHandle(h);
    // If setting the reparse data failed, the empty folder is removed so the caller is not left
    // with a half-made junction.
    if (!ok)
        ::RemoveDirectoryW(link.c_str());
    return ok;
}

// True only for an existing path with the reparse-point attribute, which both junctions and
// Windows symbolic links carry.
bool isLinkOnDisk(const fs::path& p) {
    const DWORD a = ::GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

} // namespace

TEST_F(WindowsFiles, NamesWindowsCannotHoldAreRefusedAndNothingIsMade) {
    // Device names, names ending in a dot or a space, streams, separators.
    for (const char* name : {"CON", "nul", "COM1", "LPT1.txt", "aux.xml", "name.", "name ", "a:stream",
                             "a\\b", "a/b", "..", ""}) {
        errno = 0;
        // Each name is tried as a new file in the test folder, and a refusal must also set errno
        // so that callers can report the reason.
        const FileHandle h = io::openAt(dir(), name, io::Open::CreateNew);
        EXPECT_FALSE(platform::isValidHandle(h)) << name;
        if (platform::isValidHandle(h))
            io::closeFile(h);
        EXPECT_NE(errno, 0) << name;
    }
    // A refused name must leave nothing behind, not even a file created under part of the name.
    EXPECT_TRUE(fs::is_empty(m_root));
}

TEST_F(WindowsFiles, NamesDifferingOnlyInCaseAreOneFile) {
    writeAll(m_root / "a.txt", "first");
    const FileHandle h = io::openAt(dir(), "A.TXT", io::Open::CreateNew);
    EXPECT_FALSE(platform::isValidHandle(h));
    // Creating a name that differs only in case reports EEXIST, exactly as the same name would.
    EXPECT_EQ(errno, EEXIST);
    // And a file beside it whose name only begins the same way is a file of its own.
    const FileHandle other = io::openAt(dir(), "A.TXT.xml", io::Open::CreateNew);
    ASSERT_TRUE(platform::isValidHandle(other)) << std::strerror(errno);
    io::closeFile(other);
    EXPECT_EQ(readAll(m_root / "a.txt"), "first");
}

TEST_F(WindowsFiles, RenameWithoutReplacingLeavesBothFilesAsTheyWere) {
    writeAll(m_root / "from", "new bytes");
    writeAll(m_root / "to", "the user's bytes");
    // The last argument forbids replacing. Both the handle-relative form and the path form must
    // fail with EEXIST and leave both files untouched.
    EXPECT_EQ(io::renameAt(dir(), "from", dir(), "to", true), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(io::renameNoReplace(platform::pathText(m_root / "from").c_str(),
                                  platform::pathText(m_root / "to").c_str()),
              -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readAll(m_root / "to"), "the user's bytes");
    EXPECT_EQ(readAll(m_root / "from"), "new bytes");
    // Only a rename that may replace does.
    EXPECT_EQ(io::renameAt(dir(), "from", dir(), "to", false), 0) << std::strerror(errno);
    EXPECT_EQ(readAll(m_root / "to"), "new bytes");
    EXPECT_FALSE(fs::exists(m_root / "from"));
}

TEST_F(WindowsFiles, AFileAnotherProgramHoldsWithoutSharingIsNotOpened) {
    writeAll(m_root / "held.doc", "held");
    // A share mode of 0 is how another program locks a file; each open below must fail while this
    // handle stays open.
    HANDLE other = ::CreateFileW((m_root / "held.doc").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    for (io::Open how : {io::Open::ReadExisting, io::Open::WriteExisting}) {
        const FileHandle h = io::openAt(dir(), "held.doc", how);
        EXPECT_FALSE(platform::isValidHandle(h));
        if (platform::isValidHandle(h))
            io::closeFile(h);
    }
    // The wipe cannot take it either, and leaves it whole.
    int error = 0;
    // error receives the wipe's own failure code, but this test checks only the result.
    EXPECT_EQ(platform::wipeFileAt(dir(), "held.doc", &error), platform::WipeResult::Failed);
    ::CloseHandle(other);
    EXPECT_EQ(readAll(m_root / "held.doc"), "held");
    const FileHandle h = io::openAt(dir(), "held.doc", io::Open::ReadExisting);
    EXPECT_TRUE(platform::isValidHandle(h)) << std::strerror(errno);
    io::closeFile(h);
}

TEST_F(WindowsFiles, WhatWeWriteOthersMayReadButNotWrite) {
    const FileHandle h = io::openAt(dir(), "ours", io::Open::CreateNew);
    ASSERT_TRUE(platform::isValidHandle(h));
    // A reader that shares everything can open the file alongside our handle.
    HANDLE reader = ::CreateFileW((m_root / "ours").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    HANDLE writer = ::CreateFileW((m_root / "ours").c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    // A writer is refused with a sharing violation because our handle does not share write access.
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Only the handles that actually opened are closed.
    for (HANDLE x : {reader, writer})
        if (x != INVALID_HANDLE_VALUE)
            ::CloseHandle(x);
    io::closeFile(h);
}

TEST_F(WindowsFiles, TheWipeOverwritesRemovesAndSparesOtherNames) {
    // 204,807 bytes is not a round size, so a tail shorter than any even chunk is part of what
    // gets wiped.
    const std::string bytes(200 * 1024 + 7, 'p');
    writeAll(m_root / "plain.txt", bytes);
    writeAll(m_root / "readonly.txt", bytes);
    // A read-only file must still be wiped and removed.
    ASSERT_TRUE(::SetFileAttributesW((m_root / "readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(platform::wipeFileAt(dir(), "plain.txt"), platform::WipeResult::Wiped);
    EXPECT_EQ(platform::wipeFileAt(dir(), "readonly.txt"), platform::WipeResult::Wiped);
    EXPECT_FALSE(fs::exists(m_root / "plain.txt"));
    EXPECT_FALSE(fs::exists(m_root / "readonly.txt"));

    // A file with a second name keeps its bytes under that name.
    writeAll(m_root / "one", bytes);
    ASSERT_TRUE(::CreateHardLinkW((m_root / "two").c_str(), (m_root / "one").c_str(), nullptr));
    // With a second hard link in place, the wipe removes only this name and reports NameOnly; the
    // shared bytes stay readable under the other name.
    EXPECT_EQ(platform::wipeFileAt(dir(), "one"), platform::WipeResult::NameOnly);
    EXPECT_FALSE(fs::exists(m_root / "one"));
    EXPECT_EQ(readAll(m_root / "two"), bytes);

    // The overwrite itself: '0' over every byte.
    writeAll(m_root / "kept", bytes);
    {
        UniqueFd h(io::openAt(dir(), "kept", io::Open::WriteExisting));
        ASSERT_TRUE(h.valid());
        // 0 means success. The handle closes at the end of this scope, before the file is read
        // back.
        ASSERT_EQ(platform::overwriteWithZeroCharacters(h.get(), bytes.size()), 0);
    }
    EXPECT_EQ(readAll(m_root / "kept"), std::string(bytes.size(), '0'));
}

TEST_F(WindowsFiles, JunctionsAreNeverEnteredNorTheirFilesWiped) {
    fs::create_directory(m_root / "elsewhere");
    writeAll(m_root / "elsewhere" / "precious.txt", "precious");
    if (!makeJunction(m_root / "jn", m_root / "elsewhere"))
        GTEST_SKIP() << "this file system cannot hold a junction (Wine keeps none on the build machine's disk)";
    // The junction must exist as a reparse point, otherwise the checks below would test an
    // ordinary folder.
    ASSERT_TRUE(isLinkOnDisk(m_root / "jn"));
    platform::FileStatus st;
    ASSERT_TRUE(platform::statusAt(dir(), "jn", st));
    // statusAt reports the junction itself as a link, not the folder it leads to.
    EXPECT_EQ(st.kind, platform::FileKind::Link);
    EXPECT_FALSE(platform::isValidHandle(platform::openFolderAt(dir(), "jn")));
    // Refusing to open through the junction is reported as ELOOP, the same way a refused symbolic
    // link is reported below.
    EXPECT_EQ(errno, ELOOP);
    // A private folder is never a junction someone planted.
    EXPECT_THROW(platform::PrivateFolder{m_root / "jn"}, std::system_error);
    // The file behind the junction survives every step above.
    EXPECT_EQ(readAll(m_root / "elsewhere" / "precious.txt"), "precious");
}

TEST_F(WindowsFiles, SymbolicLinksAreNeverFollowed) {
    writeAll(m_root / "target.txt", "the target");
    // The flag asks for a link without elevation; the second attempt, without the flag, covers
    // systems that reject it.
    if (!::CreateSymbolicLinkW((m_root / "link.txt").c_str(), (m_root / "target.txt").c_str(), 0x2 /* unprivileged */) &&
        !::CreateSymbolicLinkW((m_root / "link.txt").c_str(), (m_root / "target.txt").c_str(), 0))
        GTEST_SKIP() << "this system makes no symbolic links for this user (error " << ::GetLastError() << ")";
    // If the link is not a reparse point, the no-follow checks below would prove nothing.
    if (!isLinkOnDisk(m_root / "link.txt"))
        GTEST_SKIP() << "the link made is not a reparse point here (Wine makes the build machine's own kind)";
    for (io::Open how : {io::Open::ReadExisting, io::Open::WriteExisting}) {
        EXPECT_FALSE(platform::isValidHandle(io::openAt(dir(), "link.txt", how)));
        EXPECT_EQ(errno, ELOOP);
    }
    // The wipe removes the link and leaves the target alone.
    const auto result = platform::wipeFileAt(dir(), "link.txt");
    // Any result other than Failed is accepted for a link.
    EXPECT_NE(result, platform::WipeResult::Failed);
    EXPECT_FALSE(isLinkOnDisk(m_root / "link.txt"));
    EXPECT_EQ(readAll(m_root / "target.txt"), "the target");
}

TEST(WindowsRegistry, ValuesGoToTheSystemRegistryAndBack) {
    auto reg = platform::windowsRegistry();
    // The process id picks one of 26 keys, runA to runZ, so concurrent runs usually use different
    // keys; for example, process id 28 gives runC.
    const std::u16string key = u"Software\\FerryTests\\" + std::u16string(u"run") +
                               std::u16string(1, static_cast<char16_t>(u'A' + ::GetCurrentProcessId() % 26));
    // Each call names the hive and the key path, so no key handle needs to be kept between calls.
    ASSERT_EQ(reg->createKey(platform::RegHive::CurrentUser, key, platform::RegAccessReadWrite), S_OK);
    EXPECT_EQ(reg->setValue(platform::RegHive::CurrentUser, key, u"Level", platform::RegValue::dword(4)), S_OK);
    const std::vector<std::uint8_t> blob{1, 2, 3, 0, 255};
    EXPECT_EQ(reg->setValue(platform::RegHive::CurrentUser, key, u"Blob", platform::RegValue::binary(blob)), S_OK);
    platform::RegValue v;
    // Names are case-insensitive, as everywhere in the registry.
    ASSERT_EQ(reg->queryValue(platform::RegHive::CurrentUser, key, u"LEVEL", v), S_OK);
    EXPECT_EQ(v, platform::RegValue::dword(4));
    ASSERT_EQ(reg->queryValue(platform::RegHive::CurrentUser, key, u"blob", v), S_OK);
    EXPECT_EQ(v, platform::RegValue::binary(blob));
    std::vector<std::u16string> names;
    ASSERT_EQ(reg->enumValues(platform::RegHive::CurrentUser, key, names), S_OK);
    // Names come back as they were written, not in the case used to query them, and in this order.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Blob", u"Level"}));
    // A missing value gives REG_E_NOT_FOUND, distinct from other failures.
    EXPECT_EQ(reg->queryValue(platform::RegHive::CurrentUser, key, u"Missing", v), platform::REG_E_NOT_FOUND);
    EXPECT_EQ(reg->deleteKey(platform::RegHive::CurrentUser, key), S_OK);
    // After deleteKey, opening the key gives REG_E_NOT_FOUND.
    EXPECT_EQ(reg->openKey(platform::RegHive::CurrentUser, key, platform::RegAccessRead), platform::REG_E_NOT_FOUND);
}

TEST_F(WindowsFiles, APrivateFolderAdmitsOnlyItsUserAndIsWipedAway) {
    const fs::path where = m_root / "private";
    {
        // The folder exists and is restricted to this user for as long as this object lives;
        // leaving the scope removes it.
        platform::PrivateFolder folder(where);
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ(::GetNamedSecurityInfoW(where.c_str(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr, nullptr,
                                          &dacl, nullptr, &sd),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_NE(dacl, nullptr);
        LPWSTR text = nullptr;
        // The DACL is turned into SDDL text so it can be searched for grants to broad groups.
        ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                                           DACL_SECURITY_INFORMATION, &text, nullptr));
        const std::wstring sddl(text);
        ::LocalFree(text);
        ::LocalFree(sd);
        // Nothing for everyone, the users of the computer or any signed-in user.
        for (const wchar_t* other : {L";WD)", L";BU)", L";AU)", L";IU)"})
            EXPECT_EQ(sddl.find(other), std::wstring::npos) << fs::path(sddl).string();
        // The separate check accepts the folder the constructor made.
        EXPECT_NO_THROW(platform::checkPrivateFolder(where));
        // Each call makes a new child inside the private folder.
        const fs::path work = folder.createWorkingFolder();
        writeAll(work / "opened.docx", std::string(5000, 'x'));
        // One entry goes with all it holds; the rest stays.
        const fs::path other = folder.createWorkingFolder();
        writeAll(other / "kept.txt", "kept");
        EXPECT_TRUE(folder.wipeChild(platform::pathText(work.filename())));
        EXPECT_FALSE(fs::exists(work));
        EXPECT_EQ(readAll(other / "kept.txt"), "kept");
        // Wiping a child that does not exist counts as success.
        EXPECT_TRUE(folder.wipeChild("not-there"));
    }
    // Destroying the PrivateFolder removed the folder along with everything still in it.
    EXPECT_FALSE(fs::exists(where));

    // A folder that others may enter is not adopted.
    ASSERT_TRUE(fs::create_directory(where));
    PSECURITY_DESCRIPTOR open = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                       &open, nullptr));
    // The folder's DACL is replaced with one that grants everyone access.
    const BOOL set = ::SetFileSecurityW(where.c_str(), DACL_SECURITY_INFORMATION, open);
    ::LocalFree(open);
    ASSERT_TRUE(set);
    EXPECT_THROW(platform::PrivateFolder{where}, std::system_error);
    EXPECT_THROW(platform::checkPrivateFolder(where), std::system_error);
    // Refusing the folder leaves it in place; neither call deletes a folder it did not make.
    EXPECT_TRUE(fs::exists(where));
}
