/*
 * Overwrites a regular file that has a single link with '0' characters, syncs it, then removes its
 * name; other entries only lose their name. Opens go through a directory descriptor without
 * following links. The opened file must match the earlier fstatat, so a swapped-in file is
 * refused. Write permission may be added to the caller's own file when opening is denied.
 */
#include "platform/wipe.h"

#include "platform/file_io.h"
#include "platform/io_seam.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::platform {

namespace {

constexpr std::size_t kWipeBlock = 64 * 1024;

// Removes the name; one retry, so that a single failing call does not leave it behind.
int removeName(int dirFd, const char* name) {
    if (ferry::io::unlinkAt(dirFd, name) == 0)
        return 0;
    return ferry::io::unlinkAt(dirFd, name);
}

} // namespace

int overwriteWithZeroCharacters(int fd, std::uint64_t length) {
    // Writes go in 64 KiB pieces at explicit offsets; a 150000-byte file takes 65536, 65536 and
    // 18928 bytes.
    static const std::string block(kWipeBlock, '0');
    for (std::uint64_t done = 0; done < length;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kWipeBlock));
        if (ferry::io::pwriteFull(fd, block.data(), n, static_cast<off_t>(done)) != 0)
            return -1;
        done += n;
    }
    return 0;
}

int openForWipeAt(int dirFd, const char* name) {
    // O_NOFOLLOW refuses a symlink at the name; O_NONBLOCK keeps a FIFO or device open from
    // blocking.
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = ferry::io::openAt(dirFd, name, kFlags);
    if (fd >= 0 || errno != EACCES)
        return fd;
    struct stat st {};
    // Only a regular file owned by the effective user gets S_IWUSR added. Any failure here is
    // reported as the original EACCES.
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || ::fchmodat(dirFd, name, (st.st_mode & 07777) | S_IWUSR, 0) != 0) {
        errno = EACCES;
        return -1;
    }
    return ferry::io::openAt(dirFd, name, kFlags);
}

WipeResult wipeFileAt(int dirFd, const char* name, int* error) {
    auto failed = [&](int e) {
        if (error != nullptr)
            *error = e;
        return WipeResult::Failed;
    };
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(errno);
    if (S_ISREG(st.st_mode) && st.st_nlink <= 1) {
        UniqueFd fd(openForWipeAt(dirFd, name));
        if (!fd.valid())
            return failed(errno);
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0)
            return failed(errno);
        // What was opened is what was looked at: no other file swapped in under the name.
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode))
            return failed(EAGAIN);
        if (opened.st_nlink <= 1) {
            if (overwriteWithZeroCharacters(fd.get(), static_cast<std::uint64_t>(opened.st_size)) != 0 ||
                ferry::io::syncData(fd.get()) != 0)
                return failed(errno);
            // Released first so the close result can be checked and UniqueFd does not close it
            // again.
            const int raw = fd.release();
            if (ferry::io::closeFile(raw) != 0)
                return failed(errno);
            if (removeName(dirFd, name) != 0)
                return failed(errno);
            return WipeResult::Wiped;
        }
        // A second link appeared after fstatat, so only the name goes and NameOnly is returned.
        st = opened;
    }
    if (removeName(dirFd, name) != 0)
        return failed(errno);
    // Non-regular entries such as symlinks have no contents to overwrite, so removing the name
    // counts as Wiped.
    return S_ISREG(st.st_mode) ? WipeResult::NameOnly : WipeResult::Wiped;
}

} // namespace ferry::platform
