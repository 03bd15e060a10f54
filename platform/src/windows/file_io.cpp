/*
 * Windows versions of the low-level file helpers: closing owned handles, writing and reading whole
 * buffers, finding and creating folders, and replacing a file. Failures set errno;
 * replaceFileAtomically turns errno into an HRESULT. A replacement writes a new temporary file
 * next to the target and renames it over the target only after the file has been written, synced
 * and closed.
 */
#include "platform/file_io.h"

#include "platform/io_seam.h"

#include "win_util.h"

#include <cerrno>
#include <cstdio>
#include <random>

namespace ferry::platform {

void UniqueFd::reset(FileHandle fd) noexcept {
    if (isValidHandle(m_fd))
        ::CloseHandle(win::handleOf(m_fd));
    m_fd = fd;
}

bool writeAll(FileHandle fd, const void* data, std::size_t n) noexcept {
    auto p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        DWORD w = 0;
        // Each write asks for at most 1 GiB so the count fits in a DWORD. Writing 5 GiB therefore
        // takes at least five calls.
        const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        if (!::WriteFile(win::handleOf(fd), p, want, &w, nullptr)) {
            win::setErrnoFromLastError();
            return false;
        }
        // A successful write that moves no bytes would loop forever, so it is reported as EIO.
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= w;
    }
    return true;
}

bool preadAll(FileHandle fd, void* data, std::size_t n, std::uint64_t offset) noexcept {
    auto p = static_cast<unsigned char*>(data);
    while (n > 0) {
        const std::int64_t r = readAt(fd, p, n, offset);
        // Reaching end of file before n bytes is a failure with errno set to EIO; a read error
        // keeps the errno that readAt set.
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

// Keeps the separator for roots: "C:\dir" gives "C:\" and "\dir" gives "\". In contrast, "a\b"
// gives "a" and a bare name gives ".".
std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return ".";
    if (slash == 0 || (slash == 2 && path[1] == ':'))
        return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

bool makeDirectories(const std::string& dir, unsigned) noexcept {
    try {
        FileStatus st;
        // An existing path succeeds only if it is a folder. Otherwise the parents are created
        // first. The recursion stops at a root or ".", because directoryOf returns those
        // unchanged.
        if (statusOfPath(dir.c_str(), st, true))
            return st.kind == FileKind::Folder;
        const std::string parent = directoryOf(dir);
        if (parent != dir && !makeDirectories(parent, 0))
            return false;
        // ERROR_ALREADY_EXISTS counts as success, because the folder may have appeared after the
        // status check.
        return ::CreateDirectoryW(win::longPath(dir).c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
    } catch (...) {
        return false;
    }
}

HRESULT replaceFileAtomically(const std::string& path, unsigned permissions,
                              const std::function<bool(FileHandle fd)>& writeContents, long long, long long) {
    auto fromErrno = [](int e) { return HRESULT_FROM_ERRNO(e ? e : EIO); };
    try {
        std::random_device random;
        std::string tmp;
        UniqueFd out;
        // Tries up to 16 random suffixes of eight hex digits. EEXIST tries another name; any other
        // open error ends the call.
        for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
            tmp = path + suffix;
            out.reset(ferry::io::openFile(tmp.c_str(), ferry::io::Open::CreateNew, 0600));
            if (!out.valid() && errno != EEXIST)
                return fromErrno(errno);
        }
        if (!out.valid())
            return fromErrno(EEXIST);
        bool ok = writeContents(out.get());
        // The contents are written, given their permissions and synced before closing, and errno
        // is captured straight away.
        ok = ok && ferry::io::changeMode(out.get(), permissions) == 0 && ferry::io::syncFile(out.get()) == 0;
        int err = errno;
        // The handle is taken out of UniqueFd so that closeFile reports its own error. A close
        // error replaces err only when every step before it succeeded.
        const FileHandle fd = out.release();
        if (ferry::io::closeFile(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok && ferry::io::renameFile(tmp.c_str(), path.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            // On failure the temporary file is removed, with one retry if the first unlink fails.
            if (ferry::io::unlinkFile(tmp.c_str()) != 0)
                ferry::io::unlinkFile(tmp.c_str());
            return fromErrno(err);
        }
        return S_OK;
    } catch (...) {
        // Any exception, including one thrown by writeContents, is reported as E_OUTOFMEMORY.
        return E_OUTOFMEMORY;
    }
}

} // namespace ferry::platform
