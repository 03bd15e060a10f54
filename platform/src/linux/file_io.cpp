/*
 * Holds POSIX file helpers: complete writes and positioned reads that retry on EINTR and short
 * transfers, path splitting, recursive directory creation, atomic file replacement, a step-by-step
 * folder walk beneath a base that refuses links, and whole-file reads. replaceFileAtomically opens
 * the target's directory and passes it to replaceFileAtomicallyAt. That function writes a
 * temporary beside the target, syncs it and renames it over the name. Several steps go through
 * ferry::io rather than raw calls. Failures come back as HRESULTs, or as false or an invalid
 * UniqueFd with errno set.
 */
#include "platform/file_io.h"

#include "platform/io_seam.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::platform {

// Closes any descriptor already held (non-negative) before taking fd; a negative fd leaves the
// holder empty.
void UniqueFd::reset(FileHandle fd) noexcept {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

bool writeAll(FileHandle fd, const void* data, std::size_t n) noexcept {
    auto p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A write returning 0 while n > 0 would loop forever, so it fails with errno set to EIO.
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool preadAll(FileHandle fd, void* data, std::size_t n, std::uint64_t at) noexcept {
    auto offset = static_cast<off_t>(at);
    auto p = static_cast<unsigned char*>(data);
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, offset);
        if (r < 0 && errno == EINTR)
            continue;
        // r == 0 is end of file before n bytes arrived and becomes EIO. For example, 100 bytes at
        // offset 950 of a 1000-byte file read 50, then hit 0 and fail.
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += r;
    }
    return true;
}

// For example, "a/b/c" gives "a/b", "/x" gives "/" and "x" gives ".". A trailing slash is the last
// one, so "a/b/" gives "a/b".
std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool makeDirectories(const std::string& dir, unsigned permissions) noexcept {
    const auto mode = static_cast<mode_t>(permissions);
    try {
        struct stat st {};
        // An existing path succeeds only when it is a directory.
        if (::stat(dir.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode);
        const std::string parent = directoryOf(dir);
        // Recursion stops when directoryOf returns its argument, as for "/" or ".". EEXIST from
        // mkdir is accepted, because another process may create the directory between stat and
        // mkdir.
        if (parent != dir && !makeDirectories(parent, permissions))
            return false;
        return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
    } catch (...) {
        return false;
    }
}

namespace {

HRESULT fromErrno(int e) {
    // EPERM folds into EACCES, and an errno of 0 becomes EIO, so a failure never maps to a success
    // code.
    return e == EACCES || e == EPERM ? HRESULT_FROM_ERRNO(EACCES) : HRESULT_FROM_ERRNO(e ? e : EIO);
}

std::string baseNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

HRESULT replaceFileAtomically(const std::string& path, unsigned permissions,
                              const std::function<bool(FileHandle fd)>& writeContents, long long owner,
                              long long group) {
    const auto mode = static_cast<mode_t>(permissions);
    // A negative owner or group becomes -1, which fchown leaves unchanged. When both are negative,
    // fchown is skipped entirely.
    const auto uid = owner < 0 ? static_cast<uid_t>(-1) : static_cast<uid_t>(owner);
    const auto gid = group < 0 ? static_cast<gid_t>(-1) : static_cast<gid_t>(group);
    try {
        UniqueFd dir(::open(directoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid())
            return fromErrno(errno);
        return replaceFileAtomicallyAt(dir.get(), baseNameOf(path), mode, writeContents, uid, gid);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT replaceFileAtomicallyAt(int dir, const std::string& name, mode_t mode,
                                const std::function<bool(int fd)>& writeContents, uid_t uid, gid_t gid) {
    try {
        // The name must be a single component, so the temporary and the rename both stay inside
        // dir.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            return fromErrno(EINVAL);
        // A fresh name beside the file, through the I/O seam like every write of user data.
        std::random_device random;
        std::string tmp;
        UniqueFd out;
        // Makes up to 16 attempts with random 8-hex-digit suffixes, such as "user.reg.1a2b3c4d".
        // O_EXCL|O_NOFOLLOW fails on anything already there instead of reusing or following it.
        // Only EEXIST moves on to another name, and mode 0600 keeps the contents private until the
        // final mode is set.
        for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
            tmp = name + suffix;
            out.reset(ferry::io::openAt(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
            if (!out.valid() && errno != EEXIST)
                return fromErrno(errno);
        }
        if (!out.valid())
            return fromErrno(EEXIST);
        bool ok = writeContents(out.get());
        if (ok && (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)))
            (void)!::fchown(out.get(), uid, gid); // only root may give a file away; not a reason to fail
        // The mode is applied after writing unless it is kModeSetByWriter. The data is then
        // synced, so the name is renamed over only after the contents are flushed.
        ok = ok && (mode == kModeSetByWriter || ferry::io::changeMode(out.get(), mode) == 0) &&
             ferry::io::syncFile(out.get()) == 0;
        // errno is saved before close and unlink can overwrite it.
        int err = errno;
        const int fd = out.get();
        // Ownership is released so the descriptor is closed exactly once, through closeFile, and a
        // close error fails the whole write.
        out.release();
        if (ferry::io::closeFile(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        // Only this rename makes the new contents visible under name, replacing the old file in
        // one step.
        if (ok && ferry::io::renameAt(dir, tmp.c_str(), dir, name.c_str(), false) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            // One retry: a clean-up that fails once must not leave the temporary behind.
            if (ferry::io::unlinkAt(dir, tmp.c_str()) != 0)
                ferry::io::unlinkAt(dir, tmp.c_str());
            return fromErrno(err);
        }
        // Syncing the directory persists the rename. A failure here is ignored, because the file
        // is already in place.
        UniqueFd flush(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (flush.valid())
            ferry::io::syncFile(flush.get());
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

UniqueFd openFolderByPath(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd openFolderBeneath(int base, const std::string& relative, bool create, mode_t mode) {
    try {
        // Starts from a duplicate of base, so base stays owned by the caller.
        UniqueFd current(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::size_t start = 0;
        while (current.valid() && start < relative.size()) {
            const std::size_t end = std::min(relative.find('/', start), relative.size());
            const std::string part = relative.substr(start, end - start);
            start = end + 1;
            // Empty parts (from "a//b" or a leading or trailing slash) and dot parts are refused,
            // which keeps the walk beneath base.
            if (part.empty() || part == "." || part == "..") {
                errno = EINVAL;
                return UniqueFd();
            }
            const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int next = ::openat(current.get(), part.c_str(), flags);
            // With create set, a missing part is made with mode and opened again. EEXIST from a
            // racing creator is accepted.
            if (next < 0 && errno == ENOENT && create) {
                if (ferry::io::makeDirAt(current.get(), part.c_str(), mode) != 0 && errno != EEXIST)
                    return UniqueFd();
                next = ::openat(current.get(), part.c_str(), flags);
            }
            if (next < 0) {
                // Say what stands there: a link (O_NOFOLLOW's ELOOP) or something that is no folder.
                const int err = errno;
                struct stat st {};
                // When opening fails with ENOTDIR, a non-following fstatat tells whether a symlink
                // stands there, and the caller then gets ELOOP.
                if (err == ENOTDIR && ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode))
                    errno = ELOOP;
                else
                    errno = err;
                return UniqueFd();
            }
            // reset closes the parent descriptor once the child is open.
            current.reset(next);
        }
        return current;
    } catch (...) {
        errno = ENOMEM;
        return UniqueFd();
    }
}

bool readFileAt(int dir, const std::string& name, std::vector<std::uint8_t>& out, bool fromDevice) {
    try {
        // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then refuses.
        UniqueFd fd(ferry::io::openAt(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.valid())
            return false;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return false;
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return false;
        }
        if (fromDevice)
            ferry::io::dropCachedPages(fd.get());
        out.clear();
        // st_size only sizes the reservation. Reading continues to end of file, so a file that
        // changes size meanwhile is read as it ends.
        out.reserve(static_cast<std::size_t>(st.st_size));
        std::uint8_t chunk[1 << 16];
        for (;;) {
            const ssize_t n = ferry::io::readSome(fd.get(), chunk, sizeof chunk);
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            out.insert(out.end(), chunk, chunk + n);
        }
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

} // namespace ferry::platform
