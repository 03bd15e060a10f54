/*
 * Linux file-system helpers that turn stat results and directory entries into the portable
 * FileStatus, FileKind and FolderItem values, and wrap open, read, seek, flock and permission
 * calls with EINTR retries and errno-based failure reporting. statusOf, statusAt and statusOfPath
 * differ only in how they reach the file: by descriptor, by a name relative to a folder without
 * following a link, or by a path with a choice of following. All three share fill. Folder
 * functions resolve names relative to a FileHandle for the folder, and readFolder reads through
 * its own descriptor so the caller's handle is neither closed nor moved.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::platform {

namespace {

// Any type other than a regular file, folder or symbolic link, such as a FIFO, socket or device,
// becomes Other.
FileKind kindOf(mode_t mode) {
    return S_ISREG(mode)   ? FileKind::Regular
           : S_ISDIR(mode) ? FileKind::Folder
           : S_ISLNK(mode) ? FileKind::Link
                           : FileKind::Other;
}

void fill(const struct stat& st, FileStatus& out) {
    out.kind = kindOf(st.st_mode);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.fileId = static_cast<std::uint64_t>(st.st_ino);
    // A negative size maps to 0 rather than wrapping to a huge unsigned value.
    out.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    out.links = static_cast<std::uint64_t>(st.st_nlink);
    out.modifiedSec = st.st_mtim.tv_sec;
    out.modifiedNsec = st.st_mtim.tv_nsec;
    out.changedSec = st.st_ctim.tv_sec;
    out.changedNsec = st.st_ctim.tv_nsec;
    // Keeps the permission bits plus set-user-ID, set-group-ID and sticky; a regular file with
    // mode 0100644 gives 0644.
    out.permissions = static_cast<unsigned>(st.st_mode & 07777);
    // Compared with the effective user ID, the one the kernel checks for access.
    out.ownedByUser = st.st_uid == ::geteuid();
    out.ownerId = static_cast<long long>(st.st_uid);
    out.groupId = static_cast<long long>(st.st_gid);
}

// DT_UNKNOWN means the file system gave no type in the entry, so a caller that needs the kind has
// to stat the entry itself.
FileKind kindOfEntry(unsigned char type) {
    switch (type) {
    case DT_REG:
        return FileKind::Regular;
    case DT_DIR:
        return FileKind::Folder;
    case DT_LNK:
        return FileKind::Link;
    case DT_UNKNOWN:
        return FileKind::Unknown;
    default:
        return FileKind::Other;
    }
}

} // namespace

// An invalid handle is treated as already closed and reports 0 without a system call; otherwise
// this returns close's result, -1 with errno on failure.
int closeHandle(FileHandle h) noexcept {
    if (!isValidHandle(h))
        return 0;
    return ::close(h);
}

bool statusOf(FileHandle h, FileStatus& out) noexcept {
    struct stat st {};
    if (::fstat(h, &st) != 0)
        return false;
    fill(st, out);
    return true;
}

bool statusAt(FileHandle dir, const char* name, FileStatus& out) noexcept {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes a link itself, so a link named `name` yields Link rather than
    // its target's kind.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    fill(st, out);
    return true;
}

bool statusOfPath(const char* path, FileStatus& out, bool followLast) noexcept {
    struct stat st {};
    // followLast picks stat, which resolves a final link, or lstat, which describes the link;
    // links earlier in the path are followed either way.
    if ((followLast ? ::stat(path, &st) : ::lstat(path, &st)) != 0)
        return false;
    fill(st, out);
    return true;
}

// With waitForWriter the open may block, for example on a FIFO until a writer appears.
FileHandle openReadOnly(const char* path, bool waitForWriter) noexcept {
    if (waitForWriter)
        return ::open(path, O_RDONLY | O_CLOEXEC);
    // O_NONBLOCK only keeps the open from hanging on a FIFO; reads of a regular file ignore it.
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Retries only on EINTR; returns the byte count, 0 at end of file, or -1 with errno, and one call
// may return fewer than n bytes.
std::int64_t readNext(FileHandle h, void* buf, std::size_t n) noexcept {
    for (;;) {
        const ssize_t r = ::read(h, buf, n);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

// Like readNext but at an absolute offset through pread, so the handle's own file offset is not
// moved.
std::int64_t readAt(FileHandle h, void* buf, std::size_t n, std::uint64_t offset) noexcept {
    for (;;) {
        const ssize_t r = ::pread(h, buf, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

bool rewind(FileHandle h) noexcept {
    // True only when the offset ends at 0; lseek gives -1 on failure, for example on a pipe.
    return ::lseek(h, 0, SEEK_SET) == 0;
}

FileHandle openFolder(const char* path) noexcept {
    // Follows links anywhere in the path, including a final one, unlike openFolderAt.
    return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
}

FileHandle openFolderAt(FileHandle dir, const char* name) noexcept {
    // O_NOFOLLOW with O_DIRECTORY: a link standing there fails with ELOOP (or ENOTDIR), never followed.
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // The open's errno is saved because fstatat overwrites it; a link then reports ELOOP whether
    // the kernel said ELOOP or ENOTDIR, and any other failure keeps the open's errno.
    if (fd < 0) {
        const int e = errno;
        struct stat st {};
        errno = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : e;
    }
    return fd;
}

bool readFolder(FileHandle dir, std::vector<FolderItem>& out, int& error) {
    // Opening "." relative to dir gives a new descriptor with its own read position, so fdopendir
    // and closedir consume that one and leave the caller's handle open and in place.
    const int dup = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) {
        error = errno;
        return false;
    }
    DIR* d = ::fdopendir(dup);
    // If fdopendir fails, the new descriptor is still this function's to close.
    if (d == nullptr) {
        error = errno;
        ::close(dup);
        return false;
    }
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..")
            continue;
        out.push_back({std::string(name), kindOfEntry(e->d_type), static_cast<std::uint64_t>(e->d_ino)});
    }
    // Entries already appended to out stay there even when an error is reported.
    error = errno;
    ::closedir(d);
    return error == 0;
}

// Blocks until the exclusive lock is held; returns 0 on success and -1 with errno for any failure
// other than an interrupted wait.
int lockExclusive(FileHandle h) noexcept {
    for (;;) {
        if (::flock(h, LOCK_EX) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// Returns the process umask masked to 0777, or -1 when /proc/self/status cannot be opened or has
// no Umask line; the static is filled on the first call only.
int creationMask() noexcept {
    // Read once without changing it (umask(2) would race with other threads).
    static const int mask = [] {
        std::FILE* f = std::fopen("/proc/self/status", "re");
        if (f == nullptr)
            return -1;
        char line[256];
        int value = -1;
        // A line such as "Umask:\t0022" matches because a blank in the sscanf format skips any
        // whitespace, giving m = 022 in octal.
        while (std::fgets(line, sizeof line, f) != nullptr) {
            unsigned m = 0;
            if (std::sscanf(line, "Umask: %o", &m) == 1) {
                value = static_cast<int>(m & 0777);
                break;
            }
        }
        std::fclose(f);
        return value;
    }();
    return mask;
}

} // namespace ferry::platform

namespace ferry::platform {

int allowOwnerWriteAt(FileHandle dir, const char* name) noexcept {
    struct stat st {};
    // Succeeds only for a regular file, not a link, owned by the effective user, and adds owner
    // write to its mode: 0444 becomes 0644. Every failure, including an fstatat or fchmodat error,
    // is reported as EACCES.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ::fchmodat(dir, name, (st.st_mode & 07777) | S_IWUSR, 0) != 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

// Ensures the owner can read, write and enter a folder. A mode that already holds 0700 is left
// untouched, otherwise 0500 becomes 0700; a link counts as not a folder and gives ENOTDIR.
int allowOwnerEntryAt(FileHandle dir, const char* name) noexcept {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if ((st.st_mode & S_IRWXU) == S_IRWXU)
        return 0;
    return ::fchmodat(dir, name, (st.st_mode & 07777) | S_IRWXU, 0);
}

} // namespace ferry::platform
