#include "platform/file_io.h"

#include "platform/io_seam.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::platform {

void UniqueFd::reset(int fd) noexcept {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

bool writeAll(int fd, const void* data, std::size_t n) noexcept {
    auto p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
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

bool preadAll(int fd, void* data, std::size_t n, off_t offset) noexcept {
    auto p = static_cast<unsigned char*>(data);
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, offset);
        if (r < 0 && errno == EINTR)
            continue;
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

std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool makeDirectories(const std::string& dir, mode_t mode) noexcept {
    try {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode);
        const std::string parent = directoryOf(dir);
        if (parent != dir && !makeDirectories(parent, mode))
            return false;
        return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
    } catch (...) {
        return false;
    }
}

HRESULT replaceFileAtomically(const std::string& path, mode_t mode,
                              const std::function<bool(int fd)>& writeContents, uid_t uid, gid_t gid) {
    auto fromErrno = [](int e) {
        return e == EACCES || e == EPERM ? HRESULT_FROM_ERRNO(EACCES) : HRESULT_FROM_ERRNO(e ? e : EIO);
    };
    try {
        // A fresh name beside the file, through the I/O seam like every write of user data.
        std::random_device random;
        std::string tmp;
        UniqueFd out;
        for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
            tmp = path + suffix;
            out.reset(ferry::io::openFile(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
            if (!out.valid() && errno != EEXIST)
                return fromErrno(errno);
        }
        if (!out.valid())
            return fromErrno(EEXIST);
        bool ok = writeContents(out.get());
        if (ok && (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)))
            (void)!::fchown(out.get(), uid, gid); // only root may give a file away; not a reason to fail
        ok = ok && ferry::io::changeMode(out.get(), mode) == 0 && ferry::io::syncFile(out.get()) == 0;
        int err = errno;
        const int fd = out.get();
        out.release();
        if (ferry::io::closeFile(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok && ferry::io::renameFile(tmp.c_str(), path.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            // One retry: a clean-up that fails once must not leave the temporary behind.
            if (ferry::io::unlinkFile(tmp.c_str()) != 0)
                ferry::io::unlinkFile(tmp.c_str());
            return fromErrno(err);
        }
        UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.valid())
            ferry::io::syncFile(dir.get());
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

} // namespace ferry::platform
