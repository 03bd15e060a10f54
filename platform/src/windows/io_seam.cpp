/*
 * Windows implementation of the I/O seam: POSIX-style calls that return 0, a byte count or a
 * handle, or -1 or kNoFile with errno set. Most entry points first ask injectFault whether to
 * fail, so tests can force an error at each call. Open modes map through modeFor, to CreateFileW
 * for paths and to openRelative's NT dispositions for names taken relative to a folder handle.
 * Reads and writes go through transfer, looped by getAll and putAll, and deletes set a delete
 * disposition on an open handle.
 */
#include "platform/io_seam.h"

#include "win_util.h"

#include <cerrno>
#include <vector>

#ifndef FILE_DIRECTORY_FILE
// Fallback values for NT create options and dispositions passed to openRelative, for headers that
// lack them.
#define FILE_DIRECTORY_FILE 0x00000001
#endif
#ifndef FILE_OPEN
#define FILE_OPEN 0x00000001
#endif
#ifndef FILE_CREATE
#define FILE_CREATE 0x00000002
#endif
#ifndef FILE_OPEN_IF
#define FILE_OPEN_IF 0x00000003
#endif

namespace ferry::io {

using detail::injectFault;
using namespace ferry::platform::win;
using ferry::platform::kNoFile;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Everything one Open value needs: access and sharing for both ways of opening, the CreateFileW
// disposition, and the NT disposition used by openRelative.
struct Mode {
    ACCESS_MASK access;
    DWORD share;
    DWORD win32Disposition;
    ULONG ntDisposition;
    bool noLink; // a reparse point at the name is refused
};

// Others may read what is being read or written, and rename or remove it (an editor saving over it);
// nobody writes beside our writes. A reader shares writing as on every other system (a file's identity
// and times tell a change, as there), so a file can be read back while its own writer is still open;
// a file someone else holds open without sharing cannot be opened at all.
Mode modeFor(Open how) {
    switch (how) {
    case Open::ReadExisting:
        return {GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_OPEN, true};
    case Open::ReadExistingFollow:
        return {GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_OPEN, false};
    case Open::CreateNew:
        return {GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                CREATE_NEW, FILE_CREATE, true};
    case Open::WriteExisting:
        return {GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_OPEN,
                true};
    case Open::ReadWriteCreate:
        return {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
                FILE_OPEN_IF, true};
    }
    // Reached only for a value outside the enum: read access with read sharing.
    return {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_OPEN, true};
}

// A reparse point opened as itself (FILE_OPEN_REPARSE_POINT) is refused as a link: ELOOP.
FileHandle refuseLink(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        errno = ELOOP;
        return kNoFile;
    }
    return fromHandle(h);
}

// True, with errno EINVAL, for a name that may not be created, either bad in general or reserved
// by Windows.
bool badNewName(const std::wstring& name) {
    if (isBadName(name) || isReservedWindowsName(name)) {
        errno = EINVAL;
        return true;
    }
    return false;
}

// Caps one ReadFile or WriteFile call at 0x40000000 bytes, since their count is a DWORD. The loops
// in getAll and putAll issue the rest, so a 3 GiB buffer takes three calls.
DWORD chunk(std::size_t n) {
    return n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
}

// One read or write, at `offset` unless it is negative.
bool transfer(bool write, FileHandle fd, void* buf, std::size_t n, std::int64_t offset, DWORD& done) {
    OVERLAPPED ov{};
    OVERLAPPED* at = nullptr;
    // An OVERLAPPED holding an offset makes the call positional on a synchronous handle; a null
    // one uses and advances the file pointer.
    if (offset >= 0) {
        ov.Offset = static_cast<DWORD>(offset);
        ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        at = &ov;
    }
    done = 0;
    const BOOL ok = write ? ::WriteFile(handleOf(fd), buf, chunk(n), &done, at)
                          : ::ReadFile(handleOf(fd), buf, chunk(n), &done, at);
    if (!ok) {
        const DWORD e = ::GetLastError();
        // End of file, or a pipe whose writer has closed, is a successful read of zero bytes,
        // which the callers take as the end.
        if (!write && (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE)) {
            done = 0;
            return true;
        }
        errno = errnoFromWin32(e);
        return false;
    }
    return true;
}

// Reads until n bytes arrive or a read returns zero. For example, asking for 10 bytes where 6
// remain returns 6 after the second read gives 0. A positional read moves its offset on by what
// was read so far.
std::int64_t getAll(FileHandle fd, void* buf, std::size_t n, std::int64_t offset) {
    if (injectFault(false))
        return -1;
    std::size_t got = 0;
    auto* p = static_cast<unsigned char*>(buf);
    while (got < n) {
        DWORD r = 0;
        if (!transfer(false, fd, p + got, n - got, offset < 0 ? -1 : offset + static_cast<std::int64_t>(got), r))
            return -1;
        if (r == 0)
            break;
        got += r;
    }
    return static_cast<std::int64_t>(got);
}

// Writes all n bytes or fails, and returns 0 rather than a count.
int putAll(FileHandle fd, const void* buf, std::size_t n, std::int64_t offset) {
    bool shortWrite = false;
    // transfer takes one non-const buffer for both directions; the write path only reads from it.
    auto* p = static_cast<unsigned char*>(const_cast<void*>(buf));
    if (injectFault(true, &shortWrite)) {
        // An injected short write first really writes half the buffer, so callers meet a
        // part-written file. It then fails with the injected errno, which the real write is not
        // allowed to overwrite.
        if (shortWrite && n > 1) {
            const int saved = errno;
            DWORD w = 0;
            (void)transfer(true, fd, p, n / 2, offset, w);
            errno = saved;
        }
        return -1;
    }
    std::size_t put = 0;
    while (put < n) {
        DWORD w = 0;
        if (!transfer(true, fd, p + put, n - put, offset < 0 ? -1 : offset + static_cast<std::int64_t>(put), w))
            return -1;
        // A write that accepts nothing would loop forever, so it is reported as a full disk.
        if (w == 0) {
            errno = ENOSPC;
            return -1;
        }
        put += w;
    }
    return 0;
}

// Marks the open file for deletion; the name goes away when the last handle to it closes.
bool setDisposition(HANDLE h) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
}

// A read-only file refuses the delete disposition with access denied, so removeRelative clears
// this flag and retries.
bool clearReadOnly(HANDLE h) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return false;
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // Zero attributes would ask for no change, so NORMAL stands for an empty attribute set.
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

// Deletes `name` inside `dir` through a handle, so the name is resolved from the folder handle
// rather than from a path. `folder` demands a folder.
int removeRelative(FileHandle dir, const char* name, bool folder) {
    if (injectFault(false))
        return -1;
    const std::wstring n = wide(name);
    if (isBadName(n)) {
        errno = EINVAL;
        return -1;
    }
    HANDLE h = openRelative(handleOf(dir), n, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                            FILE_OPEN, folder ? FILE_DIRECTORY_FILE : 0);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    // Without the folder option a folder could be opened here. It is refused with EISDIR unless it
    // is a reparse point, which is removed as a link, as unlink does.
    if (!folder && ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        errno = EISDIR;
        return -1;
    }
    bool ok = setDisposition(h);
    if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED && clearReadOnly(h))
        ok = setDisposition(h); // a read-only file goes like any other
    // The error is read before CloseHandle, which may replace the last error.
    const int e = ok ? 0 : errnoFromWin32(::GetLastError());
    ::CloseHandle(h);
    if (!ok) {
        errno = e;
        return -1;
    }
    return 0;
}

} // namespace

// The permissions argument is not used here.
FileHandle openFile(const char* path, Open how, unsigned) {
    if (injectFault(false))
        return kNoFile;
    const Mode m = modeFor(how);
    // With noLink the reparse point itself is opened rather than its target, so refuseLink can see
    // it and refuse it. ReadExistingFollow opens the target.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (m.noLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = ::CreateFileW(longPath(path).c_str(), m.access, m.share, nullptr, m.win32Disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        return kNoFile;
    }
    return m.noLink ? refuseLink(h) : fromHandle(h);
}

FileHandle openAt(FileHandle dir, const char* name, Open how, unsigned) {
    if (injectFault(false))
        return kNoFile;
    const std::wstring n = wide(name);
    // Only the modes that may create a file check reserved names; plain opens accept any name that
    // isBadName lets through.
    if (how == Open::CreateNew || how == Open::ReadWriteCreate ? badNewName(n) : isBadName(n)) {
        errno = EINVAL;
        return kNoFile;
    }
    const Mode m = modeFor(how);
    // FILE_READ_ATTRIBUTES lets refuseLink query the handle, and the non-directory option refuses
    // folders. Every mode is refused on a reparse point here, ReadExistingFollow included.
    HANDLE h = openRelative(handleOf(dir), n, m.access | FILE_READ_ATTRIBUTES, m.share, m.ntDisposition,
                            FILE_NON_DIRECTORY_FILE);
    if (h == INVALID_HANDLE_VALUE)
        return kNoFile;
    return refuseLink(h);
}

int closeFile(FileHandle fd) {
    // An injected failure still closes the handle, so tests do not leak it, and it keeps the
    // injected errno.
    if (injectFault(false)) {
        const int saved = errno;
        ::CloseHandle(handleOf(fd));
        errno = saved;
        return -1;
    }
    if (!::CloseHandle(handleOf(fd))) {
        setErrnoFromLastError();
        return -1;
    }
    return 0;
}

// One read of at most n bytes, further capped by chunk. A shorter result is not an error, and 0
// means the end.
std::int64_t readSome(FileHandle fd, void* buf, std::size_t n) {
    if (injectFault(false))
        return -1;
    DWORD r = 0;
    if (!transfer(false, fd, buf, n, -1, r))
        return -1;
    return r;
}

std::int64_t readFull(FileHandle fd, void* buf, std::size_t n) {
    return getAll(fd, buf, n, -1);
}

std::int64_t preadFull(FileHandle fd, void* buf, std::size_t n, std::uint64_t off) {
    return getAll(fd, buf, n, static_cast<std::int64_t>(off));
}

int writeFull(FileHandle fd, const void* buf, std::size_t n) {
    return putAll(fd, buf, n, -1);
}

int pwriteFull(FileHandle fd, const void* buf, std::size_t n, std::uint64_t off) {
    return putAll(fd, buf, n, static_cast<std::int64_t>(off));
}

int syncFile(FileHandle fd) {
    if (injectFault(false))
        return -1;
    if (::FlushFileBuffers(handleOf(fd)))
        return 0;
    const DWORD e = ::GetLastError();
    BY_HANDLE_FILE_INFORMATION info{};
    // Only access denied, on a handle whose attributes can be read, gets the second-handle retry;
    // any other error is returned.
    if (e != ERROR_ACCESS_DENIED || !::GetFileInformationByHandle(handleOf(fd), &info)) {
        errno = errnoFromWin32(e);
        return -1;
    }
    // Flushing needs the right to write; a file opened for reading or a folder opened for listing is
    // flushed through a second handle of the same file that has it (as fsync takes any descriptor).
    const bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    // An empty name relative to the handle reopens the same object. A folder asks for listing and
    // adding rights instead of data writing.
    HANDLE w = openRelative(handleOf(fd), L"", folder ? FILE_LIST_DIRECTORY | FILE_ADD_FILE : FILE_WRITE_DATA,
                            kShareAll, FILE_OPEN, folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
    if (w == INVALID_HANDLE_VALUE)
        return -1;
    const bool ok = ::FlushFileBuffers(w);
    // Read before CloseHandle can change it.
    const DWORD we = ::GetLastError();
    ::CloseHandle(w);
    if (ok)
        return 0;
    errno = errnoFromWin32(we);
    return -1;
}

// There is no data-only flush here; syncData flushes as much as syncFile.
int syncData(FileHandle fd) {
    return syncFile(fd);
}

// A whole-filesystem sync always fails with ENOTSUP after the fault check; syncFileSystemAvailable
// tells callers so beforehand.
int syncFileSystem(FileHandle) {
    if (injectFault(false))
        return -1;
    errno = ENOTSUP;
    return -1;
}

bool syncFileSystemAvailable() {
    return false;
}

// Starting writeback of a range does nothing here.
void startWriteback(FileHandle, std::uint64_t, std::uint64_t) {}

int renameFile(const char* from, const char* to) {
    if (injectFault(false))
        return -1;
    // Replaces an existing target; write-through makes the call return only after the move is
    // flushed.
    if (!::MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        setErrnoFromLastError();
        return -1;
    }
    return 0;
}

int renameNoReplace(const char* from, const char* to) {
    if (injectFault(false))
        return -1;
    // Without the replace flag, an existing target makes the move fail.
    if (!::MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        setErrnoFromLastError();
        return -1;
    }
    return 0;
}

int unlinkFile(const char* path) {
    if (injectFault(false))
        return -1;
    if (!::DeleteFileW(longPath(path).c_str())) {
        setErrnoFromLastError();
        return -1;
    }
    return 0;
}

// The mode is not used; the folder gets the default security.
int makeDir(const char* path, unsigned) {
    if (injectFault(false))
        return -1;
    if (!::CreateDirectoryW(longPath(path).c_str(), nullptr)) {
        setErrnoFromLastError();
        return -1;
    }
    return 0;
}

// Sets the end of file through the handle, cutting or extending the file to `length`.
int truncateFile(FileHandle fd, std::uint64_t length) {
    if (injectFault(false))
        return -1;
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!::SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &info, sizeof info)) {
        setErrnoFromLastError();
        return -1;
    }
    return 0;
}

// Only the owner write bit, 0200, maps to Windows: 0644 clears the read-only attribute and 0444
// sets it. Every other bit is ignored, and an unchanged attribute set skips the write.
int changeMode(FileHandle fd, unsigned permissions) {
    if (injectFault(false))
        return -1;
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handleOf(fd), FileBasicInfo, &basic, sizeof basic)) {
        setErrnoFromLastError();
        return -1;
    }
    const DWORD before = basic.FileAttributes;
    if (permissions & 0200)
        basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    else
        basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == before)
        return 0;
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Zero times leave the file's times as they are.
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    if (!::SetFileInformationByHandle(handleOf(fd), FileBasicInfo, &basic, sizeof basic)) {
        setErrnoFromLastError();
        return -1;
    }
    return 0;
}

int removeAt(FileHandle dir, const char* name) {
    return removeRelative(dir, name, false);
}

int removeFolderAt(FileHandle dir, const char* name) {
    return removeRelative(dir, name, true);
}

// FILE_CREATE fails when the name exists. The handle is needed only to create the folder and is
// closed at once, and the mode is not used.
int makeDirAt(FileHandle dir, const char* name, unsigned) {
    if (injectFault(false))
        return -1;
    const std::wstring n = wide(name);
    if (badNewName(n))
        return -1;
    HANDLE h = openRelative(handleOf(dir), n, FILE_LIST_DIRECTORY, kShareAll, FILE_CREATE, FILE_DIRECTORY_FILE);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    ::CloseHandle(h);
    return 0;
}

// Renames through a handle of the source, with the target named relative to toDir's handle, so
// neither name is resolved from a path.
int renameAt(FileHandle fromDir, const char* from, FileHandle toDir, const char* to, bool noReplace) {
    if (injectFault(false))
        return -1;
    const std::wstring source = wide(from);
    const std::wstring target = wide(to);
    if (isBadName(source) || badNewName(target)) {
        errno = EINVAL;
        return -1;
    }
    // No open options are given, so the source may be a file or a folder.
    HANDLE h = openRelative(handleOf(fromDir), source, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    // Room for the structure plus the name and a terminator, which the zeroed vector supplies. For
    // "a.txt", FileNameLength is 10 bytes, the count without the terminator.
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = noReplace ? FALSE : TRUE;
    info->RootDirectory = handleOf(toDir);
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    // The system call itself: the name is taken relative to the target folder's handle (the Win32 form of
    // this call is not required to honour RootDirectory, and Wine's does not).
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size()), FileRenameInformation);
    ::CloseHandle(h);
    // Negative NTSTATUS values are errors; success and warning values pass.
    if (status < 0) {
        setErrnoFromStatus(status);
        return -1;
    }
    return 0;
}

} // namespace ferry::io
