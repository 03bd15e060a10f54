#include "files.h"

#include "engine/leftovers.h"

#include "crypto/file_cipher.h"
#include "platform/io_seam.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace ferry::engine::detail {

bool cryptoReady() {
    return cryptoModuleReady() == S_OK;
}

void fail(Reason reason, const std::string& path, int error) {
    Failure f;
    f.outcome.reason = reason;
    f.outcome.path = path;
    f.outcome.error = error;
    throw f;
}

void failDamaged(Damage damage, const std::string& path) {
    Failure f;
    f.outcome.reason = Reason::Damaged;
    f.outcome.damage = damage;
    f.outcome.path = path;
    throw f;
}

Outcome errnoOutcome(int error, const std::string& path) {
    Outcome o;
    o.reason = error == ENOSPC || error == EDQUOT ? Reason::NoSpace
               : error == ELOOP                   ? Reason::SymbolicLink
                                                  : Reason::IoError;
    o.error = error;
    o.path = path;
    return o;
}

void failErrno(int error, const std::string& path) {
    throw Failure{errnoOutcome(error, path)};
}

Identity Identity::of(const struct stat& st) {
    Identity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modifiedSec = st.st_mtim.tv_sec;
    id.modifiedNsec = st.st_mtim.tv_nsec;
    id.changedSec = st.st_ctim.tv_sec;
    id.changedNsec = st.st_ctim.tv_nsec;
    return id;
}

OpenedFile openForReading(const Folder& folder, const std::string& name) {
    OpenedFile f;
    f.path = folder.pathOf(name);
    // O_NONBLOCK: a FIFO put in the file's place opens at once instead of waiting for a writer, and is
    // then refused below. Reads of a regular file ignore the flag.
    f.fd.reset(ferry::io::openAt(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!f.fd.valid()) {
        const int e = errno;
        if (e == ELOOP)
            fail(Reason::NotRegularFile, f.path, e); // a symbolic link where the file was
        failErrno(e, f.path);
    }
    if (::fstat(f.fd.get(), &f.st) != 0)
        failErrno(errno, f.path);
    if (!S_ISREG(f.st.st_mode))
        fail(Reason::NotRegularFile, f.path, S_ISDIR(f.st.st_mode) ? EISDIR : EINVAL);
    f.identity = Identity::of(f.st);
    return f;
}

bool lookUp(const Folder& folder, const std::string& name, Identity* identity, struct stat* out) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (identity != nullptr)
        *identity = Identity::of(st);
    if (out != nullptr)
        *out = st;
    return true;
}

int removeName(const Folder& folder, const std::string& name) {
    if (ferry::io::unlinkAt(folder.fd(), name.c_str()) == 0)
        return 0;
    if (errno == ENOENT)
        return 0;
    return ferry::io::unlinkAt(folder.fd(), name.c_str());
}

namespace {

// The process's umask, read once (without changing it, which would race with other threads); -1 when
// it cannot be told.
int processUmask() {
    static const int mask = [] {
        std::FILE* f = std::fopen("/proc/self/status", "re");
        if (f == nullptr)
            return -1;
        char line[256];
        int value = -1;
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

} // namespace

TempOutput::TempOutput(std::shared_ptr<Folder> folder, mode_t mode, bool recordIdentity)
    : m_folder(std::move(folder)), m_mode(mode & 0777) {
    const int mask = processUmask();
    // Nothing to change later when the umask takes nothing away from the bits.
    m_modeApplied = mask >= 0 && (m_mode & static_cast<mode_t>(mask)) == 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = newTemporaryName();
        m_fd =
            ferry::io::openAt(m_folder->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, m_mode);
        if (m_fd >= 0) {
            m_name = std::move(name);
            struct stat st {};
            if (recordIdentity && ::fstat(m_fd, &st) == 0)
                m_identity = Identity::of(st);
            return;
        }
        if (errno != EEXIST)
            failErrno(errno, m_folder->path().empty() ? "." : m_folder->path());
    }
    failErrno(EEXIST, m_folder->path());
}

TempOutput::~TempOutput() {
    discard();
}

void TempOutput::discard() noexcept {
    if (m_fd >= 0) {
        ferry::io::closeFile(m_fd);
        m_fd = -1;
    }
    if (!m_committed && !m_name.empty()) {
        removeName(*m_folder, m_name);
        m_name.clear();
    }
}

void TempOutput::writeAt(std::uint64_t offset, const void* data, std::size_t n) {
    if (ferry::io::pwriteFull(m_fd, data, n, static_cast<off_t>(offset)) != 0)
        failErrno(errno, path());
    // Let the disk work while the run goes on, so the flush before the rename has little left to wait for.
    if (n >= (1u << 20))
        ferry::io::startWriteback(m_fd, static_cast<off_t>(offset), static_cast<off_t>(n));
}

void TempOutput::applyMode() {
    if (m_modeApplied)
        return;
    if (ferry::io::changeMode(m_fd, m_mode) != 0)
        failErrno(errno, path());
    m_modeApplied = true;
}

void TempOutput::sync() {
    if (ferry::io::syncData(m_fd) != 0)
        failErrno(errno, path());
    m_synced = true;
}

void TempOutput::close() {
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    m_fd = -1;
    if (ferry::io::closeFile(fd) != 0)
        failErrno(errno, path());
}

void TempOutput::commitAs(const std::string& finalName, bool replace) {
    close();
    if (ferry::io::renameAt(m_folder->fd(), m_name.c_str(), m_folder->fd(), finalName.c_str(), !replace) !=
        0) {
        const int e = errno;
        Outcome o = errnoOutcome(e, m_folder->pathOf(finalName));
        if (e == EEXIST)
            o.reason = Reason::OutputExists;
        o.output = m_folder->pathOf(finalName);
        throw Failure{o};
    }
    m_committed = true;
    m_name = finalName;
}

} // namespace ferry::engine::detail
