#include "platform/file_io.h"

#include <cerrno>
#include <fcntl.h>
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
        std::string tmp = path + ".XXXXXX";
        UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
        if (!out.valid())
            return fromErrno(errno);
        bool ok = writeContents(out.get());
        if (ok && (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)))
            (void)!::fchown(out.get(), uid, gid); // only root may give a file away; not a reason to fail
        ok = ok && ::fchmod(out.get(), mode) == 0 && ::fsync(out.get()) == 0;
        int err = errno;
        out.reset();
        if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlink(tmp.c_str());
            return fromErrno(err);
        }
        UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.valid())
            ::fsync(dir.get());
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

} // namespace ferry::platform
