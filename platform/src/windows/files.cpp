/*
 * Windows versions of the handle-based file operations: closing handles, reading status, opening
 * files and folders by path or relative to an open folder, reading, listing folders, clearing the
 * read-only attribute and locking. Results are expressed as FileStatus and errno: times are moved
 * from the 1601 epoch to 1970, and permission bits are derived from file attributes. Relative
 * opens go through openRelative after isBadName checks the name. A folder opened by name is
 * refused if it is a reparse point.
 */
#include "platform/files.h"

#include "win_util.h"

#include <cerrno>
#include <vector>

#ifndef FILE_DIRECTORY_FILE
// Native open-option values passed to openRelative, defined here when the Windows headers lack
// them.
#define FILE_DIRECTORY_FILE 0x00000001
#endif
#ifndef FILE_OPEN
#define FILE_OPEN 0x00000001
#endif

namespace ferry::platform {

using namespace win;

namespace {

constexpr std::int64_t kEpochDifference = 116444736000000000LL; // 1601 to 1970 in 100 ns units

// Splits a count of 100 ns units into seconds and nanoseconds since 1970, keeping nanoseconds
// within [0, 1e9) even before 1970. For example, -5 units gives sec 0 and nsec -500 from the
// division, which is corrected to sec -1 and nsec 999999500.
void splitTime(LARGE_INTEGER t, std::int64_t& sec, std::int64_t& nsec) {
    const std::int64_t since1970 = t.QuadPart - kEpochDifference;
    sec = since1970 / 10000000;
    nsec = (since1970 % 10000000) * 100;
    if (nsec < 0) {
        nsec += 1000000000;
        sec -= 1;
    }
}

// Reparse points are tested first, so a linked folder is reported as Link, not Folder. Devices
// become Other.
FileKind kindOfAttributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return FileKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return FileKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return FileKind::Other;
    return FileKind::Regular;
}

} // namespace

// An invalid handle returns 0 without any system call.
int closeHandle(FileHandle h) noexcept {
    if (!isValidHandle(h))
        return 0;
    if (!::CloseHandle(handleOf(h))) {
        setErrnoFromLastError();
        return -1;
    }
    return 0;
}

bool statusOf(FileHandle h, FileStatus& out) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(handleOf(h), &info) ||
        !::GetFileInformationByHandleEx(handleOf(h), FileBasicInfo, &basic, sizeof basic)) {
        setErrnoFromLastError();
        return false;
    }
    out.kind = kindOfAttributes(info.dwFileAttributes);
    // Pipes, consoles and other handles that are not disk files are reported as Other.
    if (out.kind == FileKind::Regular && ::GetFileType(handleOf(h)) != FILE_TYPE_DISK)
        out.kind = FileKind::Other;
    // The volume serial number and the 64-bit file index together identify a file, playing the
    // roles of st_dev and st_ino.
    out.device = info.dwVolumeSerialNumber;
    out.fileId = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.links = info.nNumberOfLinks == 0 ? 1 : info.nNumberOfLinks;
    splitTime(basic.LastWriteTime, out.modifiedSec, out.modifiedNsec);
    splitTime(basic.ChangeTime, out.changedSec, out.changedNsec);
    // Permission bits are derived rather than read: 0777 for folders, 0444 for read-only files and
    // 0666 for other files.
    if (out.kind == FileKind::Folder)
        out.permissions = 0777;
    else
        out.permissions = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    // The files a user reaches in folders the user may change count as the user's own here.
    out.ownedByUser = true;
    // No owner or group id is read here, so both are -1.
    out.ownerId = out.groupId = -1;
    return true;
}

bool statusAt(FileHandle dir, const char* name, FileStatus& out) noexcept {
    const std::wstring n = wide(name);
    // An empty name, "." or ".." gives EINVAL; any other name rejected by isBadName gives ENOENT.
    if (isBadName(n)) {
        errno = n.empty() || n == L"." || n == L".." ? EINVAL : ENOENT;
        return false;
    }
    HANDLE h = openRelative(handleOf(dir), n, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = statusOf(fromHandle(h), out);
    // errno is kept across CloseHandle so the caller sees the error from statusOf rather than one
    // from closing.
    const int saved = errno;
    ::CloseHandle(h);
    errno = saved;
    return ok;
}

bool statusOfPath(const char* path, FileStatus& out, bool followLast) noexcept {
    // Backup semantics allows folders to open. When followLast is false, a link is opened itself
    // instead of its target.
    HANDLE h = ::CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | (followLast ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        return false;
    }
    const bool ok = statusOf(fromHandle(h), out);
    const int saved = errno;
    ::CloseHandle(h);
    errno = saved;
    return ok;
}

FileHandle openReadOnly(const char* path, bool) noexcept {
    // While the file is open, other opens may read or delete it but not write to it. The second
    // parameter is not used here.
    HANDLE h = ::CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        return kNoFile;
    }
    return fromHandle(h);
}

std::int64_t readAt(FileHandle h, void* buf, std::size_t n, std::uint64_t offset) noexcept {
    OVERLAPPED ov{};
    // The 64-bit offset is split across the two OVERLAPPED fields so the read starts there. Each
    // call reads at most 1 GiB.
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    if (!::ReadFile(handleOf(h), buf, want, &got, &ov)) {
        // Reading at or past the end gives ERROR_HANDLE_EOF, which is returned as 0 for end of
        // file.
        if (::GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        setErrnoFromLastError();
        return -1;
    }
    return got;
}

std::int64_t readNext(FileHandle h, void* buf, std::size_t n) noexcept {
    DWORD got = 0;
    const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    if (!::ReadFile(handleOf(h), buf, want, &got, nullptr)) {
        const DWORD e = ::GetLastError();
        // A pipe whose writer has closed (ERROR_BROKEN_PIPE) ends the input like end of file, not
        // like an error.
        if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE)
            return 0;
        setErrnoFromLastError();
        return -1;
    }
    return got;
}

bool rewind(FileHandle h) noexcept {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(handleOf(h), zero, nullptr, FILE_BEGIN)) {
        setErrnoFromLastError();
        return false;
    }
    return true;
}

FileHandle openFolder(const char* path) noexcept {
    HANDLE h = ::CreateFileW(longPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        return kNoFile;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // A path that opens but is not a folder has its handle closed and is reported as ENOTDIR.
    if (!::GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(h);
        errno = ENOTDIR;
        return kNoFile;
    }
    return fromHandle(h);
}

FileHandle openFolderAt(FileHandle dir, const char* name) noexcept {
    const std::wstring n = wide(name);
    if (isBadName(n)) {
        errno = EINVAL;
        return kNoFile;
    }
    // FILE_DIRECTORY_FILE makes the open fail when the name is not a folder.
    HANDLE h = openRelative(handleOf(dir), n, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (h == INVALID_HANDLE_VALUE)
        return kNoFile;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // A junction, a mount point or a symbolic link: never entered.
        ::CloseHandle(h);
        errno = ELOOP;
        return kNoFile;
    }
    return fromHandle(h);
}

bool readFolder(FileHandle dir, std::vector<FolderItem>& out, int& error) {
    // Entries are fetched in 64 KiB batches. The first call uses the restart class so listing
    // begins at the first entry, and later calls continue from where the previous batch stopped.
    std::vector<unsigned char> buf(64 * 1024);
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(handleOf(dir), cls, buf.data(), static_cast<DWORD>(buf.size()))) {
            const DWORD e = ::GetLastError();
            // ERROR_NO_MORE_FILES ends the listing successfully. On any other error, entries
            // already added to out are kept.
            if (e == ERROR_NO_MORE_FILES) {
                error = 0;
                return true;
            }
            error = errnoFromWin32(e);
            return false;
        }
        cls = FileIdBothDirectoryInfo;
        std::size_t offset = 0;
        for (;;) {
            // Each record's name is FileNameLength bytes long and has no terminating NUL.
            // NextEntryOffset leads to the next record in the buffer, and zero marks the last one.
            const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + offset);
            const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
            // The "." and ".." entries are skipped, so out holds only the folder's real entries.
            if (name != L"." && name != L"..")
                out.push_back({narrow(name), kindOfAttributes(e->FileAttributes),
                               static_cast<std::uint64_t>(e->FileId.QuadPart)});
            if (e->NextEntryOffset == 0)
                break;
            offset += e->NextEntryOffset;
        }
    }
}

// Clears the read-only attribute of a file named relative to dir. Folders and reparse points are
// refused, and every failure is reported as EACCES.
int allowOwnerWriteAt(FileHandle dir, const char* name) noexcept {
    HANDLE h = openRelative(handleOf(dir), wide(name), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                            FILE_NON_DIRECTORY_FILE);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EACCES;
        return -1;
    }
    FILE_BASIC_INFO basic{};
    bool ok = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
              !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (ok && (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        // In FILE_BASIC_INFO, zero attributes means leave them unchanged, so FILE_ATTRIBUTE_NORMAL
        // is stored instead.
        if (basic.FileAttributes == 0)
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        ok = ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
    ::CloseHandle(h);
    if (!ok) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

int lockExclusive(FileHandle h) noexcept {
    OVERLAPPED ov{};
    // Locks the widest range from offset 0, with both length halves set to MAXDWORD. The call
    // waits until the lock is granted, because LOCKFILE_FAIL_IMMEDIATELY is not passed.
    if (!::LockFileEx(handleOf(h), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
        setErrnoFromLastError();
        return -1;
    }
    return 0;
}

int creationMask() noexcept {
    // Files are created without permission bits here; the read-only attribute is given afterwards.
    return 0777;
}

// There is nothing to grant here, so this reports success without touching the file.
int allowOwnerEntryAt(FileHandle, const char*) noexcept {
    return 0;
}

} // namespace ferry::platform
