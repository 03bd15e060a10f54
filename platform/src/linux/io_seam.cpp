/*
 * System-call wrappers for file I/O. Most of them consult the fault plan through injectFault
 * before touching the file, and they retry calls interrupted by EINTR. Open modes map to fixed
 * flag sets, with O_CLOEXEC added on every open. readFull, preadFull, writeFull and pwriteFull
 * loop through getAll and putAll until the whole buffer is handled. Failure is -1 with errno, as
 * from the wrapped calls, while hints such as startWriteback and dropCachedPages discard their
 * results.
 */
#include "platform/io_seam.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::io {

using detail::injectFault;

namespace {

// Repeats f while it returns -1 with errno EINTR; any other result, including a partial count, is
// returned as it is.
template <class F> auto retryEintr(F f) {
    for (;;) {
        auto r = f();
        if (r == -1 && errno == EINTR)
            continue;
        return r;
    }
}

// Modes that open existing files add O_NONBLOCK so opening a FIFO does not hang, and every mode
// except ReadExistingFollow refuses a final symbolic link with O_NOFOLLOW. CreateNew adds O_EXCL,
// so any existing name, link or not, fails with EEXIST.
int flagsFor(Open how) {
    switch (how) {
    case Open::ReadExisting:
        return O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    case Open::ReadExistingFollow:
        return O_RDONLY | O_NONBLOCK | O_NOCTTY;
    case Open::CreateNew:
        return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY;
    case Open::WriteExisting:
        return O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    case Open::ReadWriteCreate:
        return O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    }
    // Reached only for a value outside the listed enumerators.
    return O_RDONLY;
}

// Reads until n bytes or the end of the file with `get(data, count, done)` (read or pread), through the
// fault plan.
template <class Get> std::int64_t getAll(void* buf, std::size_t n, Get get) {
    // The fault plan is consulted once per call, not once per chunk.
    if (injectFault(false))
        return -1;
    std::size_t done = 0;
    auto* p = static_cast<unsigned char*>(buf);
    while (done < n) {
        // The third argument is the count already read, which preadFull adds to its offset: for n
        // = 10 with 4 bytes returned first, the next call asks for 6 bytes at off + 4.
        ssize_t r = retryEintr([&] { return get(p + done, n - done, done); });
        // Any error returns -1, even when part of the buffer was already filled.
        if (r < 0)
            return -1;
        // End of file ends the loop, so the result can be below n, for example 6 for n = 10 when
        // only 6 bytes remain.
        if (r == 0)
            break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(done);
}

// Writes all n bytes with `put(data, count, done)` (write or pwrite), through the fault plan.
template <class Put> int putAll(const void* buf, std::size_t n, Put put) {
    bool shortWrite = false;
    // A planned short write puts the first n / 2 bytes (5 of 11) and then fails, keeping the errno
    // the fault plan left; with n of 0 or 1 nothing is written.
    if (injectFault(true, &shortWrite)) {
        if (shortWrite && n > 1) {
            int saved = errno;
            (void)put(buf, n / 2, 0);
            errno = saved;
        }
        return -1;
    }
    const auto* p = static_cast<const unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = retryEintr([&] { return put(p + done, n - done, done); });
        if (r < 0)
            return -1;
        // A write that makes no progress would loop forever, so it is reported as ENOSPC.
        if (r == 0) {
            errno = ENOSPC;
            return -1;
        }
        done += static_cast<std::size_t>(r);
    }
    return 0;
}

} // namespace

FileHandle openFile(const char* path, Open how, unsigned permissions) {
    return openFile(path, flagsFor(how), permissions);
}

FileHandle openAt(FileHandle dir, const char* name, Open how, unsigned permissions) {
    return openAt(dir, name, flagsFor(how), permissions);
}

// O_CLOEXEC is added to every open here, so descriptors are not inherited across exec.
int openFile(const char* path, int flags, unsigned mode) {
    if (injectFault(false))
        return -1;
    return retryEintr([&] { return ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
}

int openAt(int dirFd, const char* name, int flags, unsigned mode) {
    if (injectFault(false))
        return -1;
    return retryEintr([&] { return ::openat(dirFd, name, flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
}

int closeFile(FileHandle fd) {
    // close(2) is not retried on EINTR: the descriptor is gone either way.
    if (injectFault(false)) {
        // Even a planned failure closes the descriptor, and the fault's errno is kept over
        // whatever close sets.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return ::close(fd);
}

std::int64_t readSome(FileHandle fd, void* buf, std::size_t n) {
    if (injectFault(false))
        return -1;
    return retryEintr([&] { return ::read(fd, buf, n); });
}

std::int64_t readFull(FileHandle fd, void* buf, std::size_t n) {
    // Reads from the current offset and advances it; the done count is not needed.
    return getAll(buf, n, [fd](void* p, std::size_t count, std::size_t) { return ::read(fd, p, count); });
}

std::int64_t preadFull(FileHandle fd, void* buf, std::size_t n, std::uint64_t off) {
    return getAll(buf, n, [fd, off](void* p, std::size_t count, std::size_t done) {
        return ::pread(fd, p, count, static_cast<off_t>(off + done));
    });
}

int writeFull(FileHandle fd, const void* buf, std::size_t n) {
    return putAll(buf, n,
                  [fd](const void* p, std::size_t count, std::size_t) { return ::write(fd, p, count); });
}

int pwriteFull(FileHandle fd, const void* buf, std::size_t n, std::uint64_t off) {
    return putAll(buf, n, [fd, off](const void* p, std::size_t count, std::size_t done) {
        return ::pwrite(fd, p, count, static_cast<off_t>(off + done));
    });
}

int syncFile(FileHandle fd) {
    if (injectFault(false))
        return -1;
    return retryEintr([&] { return ::fsync(fd); });
}

int syncData(FileHandle fd) {
    if (injectFault(false))
        return -1;
    return retryEintr([&] { return ::fdatasync(fd); });
}

int syncFileSystem(FileHandle fd) {
    if (injectFault(false))
        return -1;
    // Not retried on EINTR, unlike syncFile and syncData.
    return ::syncfs(fd);
}

bool syncFileSystemAvailable() {
    // syncfs is called directly on Linux, so the answer is fixed.
    return true;
}

void startWriteback(FileHandle fd, std::uint64_t off, std::uint64_t n) {
    // Only a hint: errors surface at the flush that follows.
    (void)::sync_file_range(fd, static_cast<off_t>(off), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
}

int renameFile(const char* from, const char* to) {
    if (injectFault(false))
        return -1;
    return ::rename(from, to);
}

int renameNoReplace(const char* from, const char* to) {
    // Both names resolve against the current directory through AT_FDCWD.
    return renameAt(AT_FDCWD, from, AT_FDCWD, to, true);
}

int renameAt(FileHandle fromDir, const char* from, FileHandle toDir, const char* to, bool noReplace) {
    if (injectFault(false))
        return -1;
    if (!noReplace)
        return ::renameat(fromDir, from, toDir, to);
    // RENAME_NOREPLACE has the kernel refuse an existing target with EEXIST in the same step as
    // the rename.
    int r = ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
    if (r == -1 && (errno == EINVAL || errno == ENOSYS)) {
        // File systems without the flag: check, then rename. Only our own temporary names race here.
        struct stat st;
        if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return -1;
        }
        return ::renameat(fromDir, from, toDir, to);
    }
    return r;
}

int unlinkFile(const char* path) {
    if (injectFault(false))
        return -1;
    return ::unlink(path);
}

int makeDir(const char* path, unsigned permissions) {
    if (injectFault(false))
        return -1;
    return ::mkdir(path, static_cast<mode_t>(permissions));
}

int changeMode(FileHandle fd, unsigned permissions) {
    if (injectFault(false))
        return -1;
    return retryEintr([&] { return ::fchmod(fd, static_cast<mode_t>(permissions)); });
}

int unlinkAt(int dirFd, const char* name, int flags) {
    if (injectFault(false))
        return -1;
    return ::unlinkat(dirFd, name, flags);
}

int removeAt(FileHandle dir, const char* name) {
    // Removes a non-folder name; a folder fails because AT_REMOVEDIR is not passed.
    return unlinkAt(dir, name, 0);
}

int statAt(int dirFd, const char* name, struct stat* out) {
    if (injectFault(false))
        return -1;
    // Describes a link itself rather than its target.
    return ::fstatat(dirFd, name, out, AT_SYMLINK_NOFOLLOW);
}

int setFileTimes(int fd, const struct timespec times[2]) {
    if (injectFault(false))
        return -1;
    return ::futimens(fd, times);
}

// Asks the kernel to drop cached pages for the whole file (length 0 means up to the end); the
// result is ignored.
void dropCachedPages(int fd) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

int removeFolderAt(FileHandle dir, const char* name) {
    return unlinkAt(dir, name, AT_REMOVEDIR);
}

int makeDirAt(FileHandle dir, const char* name, unsigned permissions) {
    if (injectFault(false))
        return -1;
    return ::mkdirat(dir, name, static_cast<mode_t>(permissions));
}

int truncateFile(FileHandle fd, std::uint64_t length) {
    if (injectFault(false))
        return -1;
    // Sets the length exactly: a shorter length discards the tail, and a longer one extends the
    // file with zeros.
    return retryEintr([&] { return ::ftruncate(fd, static_cast<off_t>(length)); });
}

} // namespace ferry::io
