// Files and folders reached through handles: an open folder stands for itself, whatever happens to the
// path that led to it, and every name inside it is looked up there, one component at a time, never
// through a link (a symbolic link, or on Windows any reparse point) at that name. The engine builds its
// safe writes on these; the operations that change user data are in io_seam.h.
//
// Failures set errno with the POSIX number that says what happened (ENOENT, EEXIST, EACCES, ELOOP for a
// link where a file or folder was wanted, ENOSPC...), on every system, so callers decide the same way
// everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ferry::platform {

// A descriptor on Linux, a HANDLE on Windows; kNoFile for none.
#ifdef _WIN32
using FileHandle = std::intptr_t;
#else
using FileHandle = int;
#endif
inline constexpr FileHandle kNoFile = -1;

inline bool isValidHandle(FileHandle h) noexcept {
#ifdef _WIN32
    return h != kNoFile && h != 0;
#else
    return h >= 0;
#endif
}

// Closes a handle (nothing for kNoFile). 0, or -1 with errno set.
int closeHandle(FileHandle h) noexcept;

enum class FileKind : std::uint8_t {
    Unknown, // a listing that did not say; look at the entry itself
    Regular,
    Folder,
    Link,   // a symbolic link (on Windows any reparse point: symbolic link, junction, mount point)
    Other,  // FIFO, device, socket
};

// What a file is. The same file, unchanged, shows the same identity: `device` and `fileId` name it (the
// volume serial number and the file ID on Windows), the size and times tell a change of its bytes, the
// change time also a rename or a change of its attributes.
struct FileStatus {
    FileKind kind = FileKind::Unknown;
    std::uint64_t device = 0;
    std::uint64_t fileId = 0;
    std::uint64_t size = 0;
    std::uint64_t links = 1; // how many names the file has
    std::int64_t modifiedSec = 0, modifiedNsec = 0;
    std::int64_t changedSec = 0, changedNsec = 0;
    // Permission bits as on POSIX (07777). Windows: 0444 for a read-only file, else 0666 (0777 for folders).
    unsigned permissions = 0;
    // Owned by the user the process runs as (Windows: the file's owner is this user's account).
    bool ownedByUser = false;
    long long ownerId = -1, groupId = -1; // the POSIX uid and gid; -1 on Windows
};

// The status of an open file. False with errno set.
bool statusOf(FileHandle h, FileStatus& out) noexcept;
// The status of `name` in the open folder `dir`, of the link itself when one stands there.
bool statusAt(FileHandle dir, const char* name, FileStatus& out) noexcept;
// The status of what a path names; with `followLast` a link at its last component is followed.
bool statusOfPath(const char* path, FileStatus& out, bool followLast) noexcept;

// Opens an existing file for reading by the path a user named (links followed), without waiting on a
// FIFO (or, with `waitForWriter`, a pipe is opened as any reader would and waited on). Not an operation
// of the I/O seam: for reading only.
FileHandle openReadOnly(const char* path, bool waitForWriter = false) noexcept;
// One read of up to `n` bytes at the current position (EINTR retried): the number read, 0 at the end,
// -1 with errno. Works on pipes too.
std::int64_t readNext(FileHandle h, void* buf, std::size_t n) noexcept;
// One read of up to `n` bytes at `offset` (EINTR retried): the number read, 0 at the end, -1 with errno.
std::int64_t readAt(FileHandle h, void* buf, std::size_t n, std::uint64_t offset) noexcept;

// Moves the read and write position of an open file to its start. False with errno set.
bool rewind(FileHandle h) noexcept;

// Opens a folder by the path a user named (links on the way are followed: the user chose that path).
FileHandle openFolder(const char* path) noexcept;
// Opens the folder `name` inside `dir`, never through a link: ELOOP when one stands there, ENOTDIR when
// it is something else.
FileHandle openFolderAt(FileHandle dir, const char* name) noexcept;

// One entry of a folder. `kind` is Unknown when the listing does not tell it (look with statusAt).
struct FolderItem {
    std::string name; // as the file system spells it (UTF-8)
    FileKind kind = FileKind::Unknown;
    std::uint64_t fileId = 0;
};
// The entries of the open folder, without "." and "..", in no particular order. False with `error` set
// (an errno value) when the listing failed; what was read before the failure stays in `out`.
bool readFolder(FileHandle dir, std::vector<FolderItem>& out, int& error);

// Gives the regular file `name` in `dir`, owned by this user, the owner's write permission (on Windows:
// clears its read-only attribute), not through a link. 0, or -1 with errno set (EACCES when it is not
// this user's regular file).
int allowOwnerWriteAt(FileHandle dir, const char* name) noexcept;
// Gives the folder `name` in `dir` (not a link) its owner's read, write and search permission, which
// removing its entries needs. Windows: nothing stops the owner there. 0, or -1 with errno set.
int allowOwnerEntryAt(FileHandle dir, const char* name) noexcept;

// Takes the advisory exclusive lock of an open file (waits for it), for writers of one file from many
// processes. Released when the handle is closed. 0, or -1 with errno set.
int lockExclusive(FileHandle h) noexcept;

// The permission bits that creating a file takes away (the umask on POSIX; 0 on Windows); -1 when it
// cannot be told.
int creationMask() noexcept;

// The separator between a folder and a name inside it in the paths of this system's reports.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif
// True for a character that separates path components ('/' everywhere, '\\' too on Windows).
inline bool isPathSeparator(char c) noexcept {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// A path as the functions here take it: its bytes on Linux, UTF-8 on Windows; and back.
inline std::string pathText(const std::filesystem::path& p) {
#ifdef _WIN32
    const std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
#else
    return p.native();
#endif
}
inline std::filesystem::path pathFromText(const std::string& text) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

} // namespace ferry::platform
