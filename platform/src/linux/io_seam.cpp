#include "platform/io_seam.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::io {

namespace {

std::atomic<std::uint64_t> g_count{0};

#ifdef FERRY_FAULT_INJECTION
std::atomic<std::uint64_t> g_failAt{0};
std::atomic<int> g_error{0};
std::atomic<bool> g_short{false};
std::once_flag g_envOnce;

// With FERRY_FAULT_REPORT set, the number of file operations of the run is written to that file at exit,
// so a test knows how many operations there are to make fail.
void reportCountAtExit() {
    const char* path = std::getenv("FERRY_FAULT_REPORT");
    if (path == nullptr)
        return;
    if (FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "%llu\n", static_cast<unsigned long long>(g_count.load()));
        std::fclose(f);
    }
}

void loadPlanFromEnvironment() {
    if (std::getenv("FERRY_FAULT_REPORT") != nullptr)
        std::atexit(reportCountAtExit);
    const char* plan = std::getenv("FERRY_FAULT_PLAN");
    if (plan == nullptr)
        return;
    char* end = nullptr;
    unsigned long long n = std::strtoull(plan, &end, 10);
    if (end == plan || *end != ':')
        return;
    const char* kind = end + 1;
    FaultPlan p;
    p.failAt = n;
    if (std::strcmp(kind, "ENOSPC") == 0) {
        p.error = ENOSPC;
    } else if (std::strcmp(kind, "EIO") == 0) {
        p.error = EIO;
    } else if (std::strcmp(kind, "SHORT") == 0) {
        p.error = ENOSPC;
        p.shortWrite = true;
    } else {
        return;
    }
    setFaultPlan(p);
}
#endif

enum class Op { Other, Write };

// Counts the operation; true when this one must fail (errno is set).
bool injectFault([[maybe_unused]] Op op, [[maybe_unused]] bool* shortWrite = nullptr) {
    std::uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
#ifdef FERRY_FAULT_INJECTION
    std::call_once(g_envOnce, loadPlanFromEnvironment);
    std::uint64_t at = g_failAt.load(std::memory_order_relaxed);
    if (at != 0 && n == at) {
        if (op == Op::Write && shortWrite != nullptr && g_short.load())
            *shortWrite = true;
        errno = g_error.load();
        return true;
    }
#else
    (void)n;
#endif
    return false;
}

template <class F> auto retryEintr(F f) {
    for (;;) {
        auto r = f();
        if (r == -1 && errno == EINTR)
            continue;
        return r;
    }
}

} // namespace

bool faultInjectionAvailable() {
#ifdef FERRY_FAULT_INJECTION
    return true;
#else
    return false;
#endif
}

void setFaultPlan([[maybe_unused]] const FaultPlan& plan) {
#ifdef FERRY_FAULT_INJECTION
    g_failAt.store(plan.failAt);
    g_error.store(plan.error);
    g_short.store(plan.shortWrite);
    g_count.store(0);
#endif
}

std::uint64_t operationCount() {
    return g_count.load();
}

int selfTestFaultSlot() {
#ifdef FERRY_FAULT_INJECTION
    const char* slot = std::getenv("FERRY_FAULT_SELFTEST");
    if (slot != nullptr && slot[0] >= '0' && slot[0] <= '6' && slot[1] == '\0')
        return slot[0] - '0';
#endif
    return -1;
}

int openFile(const char* path, int flags, mode_t mode) {
    if (injectFault(Op::Other))
        return -1;
    return retryEintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

int closeFile(int fd) {
    // close(2) is not retried on EINTR: the descriptor is gone either way.
    if (injectFault(Op::Other)) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return ::close(fd);
}

ssize_t readSome(int fd, void* buf, std::size_t n) {
    if (injectFault(Op::Other))
        return -1;
    return retryEintr([&] { return ::read(fd, buf, n); });
}

namespace {

// Reads until n bytes or the end of the file with `get(data, count, done)` (read or pread), through the
// fault plan.
template <class Get> ssize_t getAll(void* buf, std::size_t n, Get get) {
    if (injectFault(Op::Other))
        return -1;
    std::size_t done = 0;
    auto* p = static_cast<unsigned char*>(buf);
    while (done < n) {
        ssize_t r = retryEintr([&] { return get(p + done, n - done, done); });
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

ssize_t readFull(int fd, void* buf, std::size_t n) {
    return getAll(buf, n, [fd](void* p, std::size_t count, std::size_t) { return ::read(fd, p, count); });
}

ssize_t preadFull(int fd, void* buf, std::size_t n, off_t off) {
    return getAll(buf, n, [fd, off](void* p, std::size_t count, std::size_t done) {
        return ::pread(fd, p, count, off + static_cast<off_t>(done));
    });
}

namespace {

// Writes all n bytes with `put(data, count, done)` (write or pwrite), through the fault plan.
template <class Put> int putAll(const void* buf, std::size_t n, Put put) {
    bool shortWrite = false;
    if (injectFault(Op::Write, &shortWrite)) {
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
        if (r == 0) {
            errno = ENOSPC;
            return -1;
        }
        done += static_cast<std::size_t>(r);
    }
    return 0;
}

} // namespace

int writeFull(int fd, const void* buf, std::size_t n) {
    return putAll(buf, n,
                  [fd](const void* p, std::size_t count, std::size_t) { return ::write(fd, p, count); });
}

int pwriteFull(int fd, const void* buf, std::size_t n, off_t off) {
    return putAll(buf, n, [fd, off](const void* p, std::size_t count, std::size_t done) {
        return ::pwrite(fd, p, count, off + static_cast<off_t>(done));
    });
}

int syncFile(int fd) {
    if (injectFault(Op::Other))
        return -1;
    return retryEintr([&] { return ::fsync(fd); });
}

int syncData(int fd) {
    if (injectFault(Op::Other))
        return -1;
    return retryEintr([&] { return ::fdatasync(fd); });
}

int syncFileSystem(int fd) {
    if (injectFault(Op::Other))
        return -1;
    return ::syncfs(fd);
}

void startWriteback(int fd, off_t off, off_t n) {
    // Only a hint: errors surface at the flush that follows.
    (void)::sync_file_range(fd, off, n, SYNC_FILE_RANGE_WRITE);
}

int renameFile(const char* from, const char* to) {
    if (injectFault(Op::Other))
        return -1;
    return ::rename(from, to);
}

int renameNoReplace(const char* from, const char* to) {
    return renameAt(AT_FDCWD, from, AT_FDCWD, to, true);
}

int renameAt(int fromDirFd, const char* from, int toDirFd, const char* to, bool noReplace) {
    if (injectFault(Op::Other))
        return -1;
    if (!noReplace)
        return ::renameat(fromDirFd, from, toDirFd, to);
    int r = ::renameat2(fromDirFd, from, toDirFd, to, RENAME_NOREPLACE);
    if (r == -1 && (errno == EINVAL || errno == ENOSYS)) {
        // File systems without the flag: check, then rename. Only our own temporary names race here.
        struct stat st;
        if (::fstatat(toDirFd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return -1;
        }
        return ::renameat(fromDirFd, from, toDirFd, to);
    }
    return r;
}

int unlinkFile(const char* path) {
    if (injectFault(Op::Other))
        return -1;
    return ::unlink(path);
}

int makeDir(const char* path, mode_t mode) {
    if (injectFault(Op::Other))
        return -1;
    return ::mkdir(path, mode);
}

int changeMode(int fd, mode_t mode) {
    if (injectFault(Op::Other))
        return -1;
    return retryEintr([&] { return ::fchmod(fd, mode); });
}

int openAt(int dirFd, const char* name, int flags, mode_t mode) {
    if (injectFault(Op::Other))
        return -1;
    return retryEintr([&] { return ::openat(dirFd, name, flags | O_CLOEXEC, mode); });
}

int unlinkAt(int dirFd, const char* name, int flags) {
    if (injectFault(Op::Other))
        return -1;
    return ::unlinkat(dirFd, name, flags);
}

int makeDirAt(int dirFd, const char* name, mode_t mode) {
    if (injectFault(Op::Other))
        return -1;
    return ::mkdirat(dirFd, name, mode);
}

int statAt(int dirFd, const char* name, struct stat* out) {
    if (injectFault(Op::Other))
        return -1;
    return ::fstatat(dirFd, name, out, AT_SYMLINK_NOFOLLOW);
}

int setFileTimes(int fd, const struct timespec times[2]) {
    if (injectFault(Op::Other))
        return -1;
    return ::futimens(fd, times);
}

void dropCachedPages(int fd) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

int truncateFile(int fd, off_t length) {
    if (injectFault(Op::Other))
        return -1;
    return retryEintr([&] { return ::ftruncate(fd, length); });
}

} // namespace ferry::io
