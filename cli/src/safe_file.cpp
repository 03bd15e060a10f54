/*
 * Creates uniquely named temporary files beside their destinations, renames them into place, and
 * overwrites and deletes files. A name combines a fixed prefix, the process id and 16 random hex
 * digits. isTemporaryName parses exactly that form back, so removeLeftovers can find files of runs
 * whose process has ended. TempFile owns one descriptor and one path, and its destructor discards
 * the file unless commit() renamed it. System calls go through the io seam, and failures become
 * std::system_error built from errno.
 */
#include "safe_file.h"

#include "platform/io_seam.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace ferry::cli {

namespace {

constexpr const char* kTempPrefix = ".ferry-tmp-";

// Temporary names need to be unlikely to collide, not secret: O_EXCL settles any collision.
std::string randomHex16() {
    // Each thread seeds its own generator once from two random_device draws, so drawing a name
    // takes no lock.
    thread_local std::mt19937_64 rng([] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }());
    std::uint64_t v = rng();
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

fs::path temporaryNameIn(const fs::path& folder) {
    // The process id is formatted once and reused for every name this process creates.
    static const std::string pid = std::to_string(::getpid());
    return folder / (kTempPrefix + pid + "-" + randomHex16());
}

} // namespace

std::system_error lastError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

bool isTemporaryName(const std::string& name, long* pid) {
    std::size_t prefix = std::strlen(kTempPrefix);
    if (name.compare(0, prefix, kTempPrefix) != 0)
        return false;
    std::size_t dash = name.find('-', prefix);
    // Accepts 1 to 10 pid digits and exactly 16 characters after the dash. ".ferry-tmp-4321-"
    // followed by 16 hex digits passes; a 15-digit tail fails.
    if (dash == std::string::npos || dash == prefix || dash - prefix > 10 || name.size() != dash + 1 + 16)
        return false;
    for (std::size_t i = prefix; i < dash; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    for (std::size_t i = dash + 1; i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    if (pid != nullptr)
        *pid = std::stol(name.substr(prefix, dash - prefix));
    return true;
}

TempFile::TempFile(const fs::path& folder) {
    // A name already taken (EEXIST) draws a new random name, up to 16 tries; any other error stops
    // at once. O_EXCL means the file is always created fresh, never opened through an existing
    // entry.
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = temporaryNameIn(folder);
        m_fd = io::openFile(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (m_fd >= 0) {
            m_path = candidate;
            return;
        }
        if (errno != EEXIST)
            throw lastError("cannot create a file in " + folder.string());
    }
    throw std::system_error(EEXIST, std::generic_category(), "cannot create a temporary name");
}

TempFile::~TempFile() {
    discard();
}

void TempFile::discard() {
    if (m_fd >= 0) {
        io::closeFile(m_fd);
        m_fd = -1;
    }
    // After commit the file lives under its final name, so only an uncommitted path is unlinked.
    // Clearing the path makes a second discard do nothing.
    if (!m_committed && !m_path.empty()) {
        ::unlink(m_path.c_str()); // not through the seam: clean-up must not be made to fail
        m_path.clear();
    }
}

void TempFile::write(const void* data, std::size_t n) {
    if (io::writeFull(m_fd, data, n) != 0)
        throw lastError("write failed");
}

void TempFile::writeAt(std::uint64_t offset, const void* data, std::size_t n) {
    if (io::pwriteFull(m_fd, data, n, static_cast<off_t>(offset)) != 0)
        throw lastError("write failed");
    // Writes of 1 MiB or more ask for writeback of that range to start now, so the later flush has
    // less left to do.
    if (n >= (1u << 20))
        io::startWriteback(m_fd, static_cast<off_t>(offset), static_cast<off_t>(n));
}

void TempFile::close() {
    if (m_fd < 0)
        return;
    int fd = m_fd;
    // The descriptor is marked closed before close is called, so even after a close error, discard
    // never closes it twice.
    m_fd = -1;
    if (io::closeFile(fd) != 0)
        throw lastError("close failed");
}

void TempFile::sync() {
    if (io::syncData(m_fd) != 0)
        throw lastError("flush failed");
}

void TempFile::commit(const fs::path& finalPath, bool overwrite) {
    close();
    // With overwrite, a plain rename replaces any target. Without it, renameNoReplace fails and
    // keeps the existing file.
    int r = overwrite ? io::renameFile(m_path.c_str(), finalPath.c_str())
                      : io::renameNoReplace(m_path.c_str(), finalPath.c_str());
    if (r != 0)
        throw lastError("cannot rename to " + finalPath.string());
    // This is set only after a successful rename; on failure the destructor still removes the
    // temporary.
    m_committed = true;
}

void overwriteWithZeros(const fs::path& file) {
    int fd = io::openFile(file.c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0)
        throw lastError("cannot open for wiping");
    struct stat st {};
    // Only regular files are overwritten, and fstat's size bounds the writes. A 100 KiB file takes
    // one 64 KiB write and one 36 KiB write.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        io::closeFile(fd);
        throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
    }
    std::vector<char> zeros(64 * 1024, '0');
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
        std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
        if (io::writeFull(fd, zeros.data(), n) != 0) {
            // errno is saved across the close so the thrown error reports the write failure, not
            // the close.
            int saved = errno;
            io::closeFile(fd);
            errno = saved;
            throw lastError("wipe failed");
        }
        left -= n;
    }
    if (io::closeFile(fd) != 0)
        throw lastError("wipe failed");
}

void wipeAndDelete(const fs::path& file) {
    overwriteWithZeros(file);
    // The file is reopened read-only so the overwrite can be flushed before the name is removed.
    int fd = io::openFile(file.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        throw lastError("cannot open after wiping");
    int r = io::syncFile(fd);
    int saved = errno;
    io::closeFile(fd);
    if (r != 0) {
        errno = saved;
        throw lastError("wipe flush failed");
    }
    if (io::unlinkFile(file.c_str()) != 0)
        throw lastError("cannot delete");
}

fs::path moveAside(const fs::path& file) {
    fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    fs::path hidden = temporaryNameIn(folder);
    // renameNoReplace refuses to replace anything already at the hidden name, so the move throws
    // rather than replacing that file.
    if (io::renameNoReplace(file.c_str(), hidden.c_str()) != 0)
        throw lastError("cannot move the original aside to wipe it");
    return hidden;
}

void syncFileSystemOf(const fs::path& anyPath) {
    int fd = io::openFile(anyPath.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        throw lastError("cannot open " + anyPath.string());
    int r = io::syncFileSystem(fd);
    int saved = errno;
    io::closeFile(fd);
    if (r != 0) {
        errno = saved;
        throw lastError("flush failed");
    }
}

int removeLeftovers(const fs::path& folder) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        long pid = 0;
        if (!isTemporaryName(name, &pid))
            continue;
        // A name of a process that still runs belongs to a run in progress, not to an interrupted one.
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)
            continue;
        struct stat st {};
        // lstat keeps symbolic links and other file types out, and files owned by other users are
        // left alone.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
            continue;
        try {
            wipeAndDelete(it->path());
            ++removed;
        } catch (const std::exception&) {
            // If wiping fails the file is still unlinked, and it is counted only when that unlink
            // succeeds.
            if (::unlink(it->path().c_str()) == 0)
                ++removed;
        }
    }
    return removed;
}

} // namespace ferry::cli
