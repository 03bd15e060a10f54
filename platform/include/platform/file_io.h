// Small POSIX file helpers: an owning descriptor, whole reads and writes, and replacing a file's contents
// atomically (a crash leaves either the old or the new file, never a mix).
#pragma once

#include "platform/hresult.h"

#include <cstddef>
#include <functional>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ferry::platform {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    void reset(int fd = -1) noexcept;
    // Gives up ownership without closing.
    int release() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Loops over short transfers and EINTR. False on an error or an early end (errno tells, EIO for an end).
bool writeAll(int fd, const void* data, std::size_t n) noexcept;
bool preadAll(int fd, void* data, std::size_t n, off_t offset) noexcept;

// Makes `dir` and its missing parents with `mode`. False when it cannot.
bool makeDirectories(const std::string& dir, mode_t mode) noexcept;

// The folder part of a path ("." for a bare name, "/" for a file in the root).
std::string directoryOf(const std::string& path);

// Writes new contents for `path` into a temporary file in the same folder through `writeContents`
// (which returns false on failure, errno set), gives it `mode` (and `uid`/`gid` when not -1, as far as
// permitted), flushes it to disk, renames it over `path` and flushes the folder. The old file stays
// untouched on every failure.
HRESULT replaceFileAtomically(const std::string& path, mode_t mode,
                              const std::function<bool(int fd)>& writeContents,
                              uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));
// The same for `name` inside the open folder `dir`: the temporary file, the rename and the flush all
// happen in that folder, whatever becomes of the path that led to it. With `mode` kModeSetByWriter the
// file keeps the mode `writeContents` gave it (for file systems such as FAT, which refuse most modes).
inline constexpr mode_t kModeSetByWriter = static_cast<mode_t>(-1);
HRESULT replaceFileAtomicallyAt(int dir, const std::string& name, mode_t mode,
                                const std::function<bool(int fd)>& writeContents,
                                uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));

// Opens a folder by the path a user named (links on the way are followed: the user chose that path).
// Invalid with errno set when it cannot.
UniqueFd openFolderByPath(const std::string& path);

// Opens the folder `relative` ('/'-separated names; empty for `base` itself) below the open folder
// `base`, one name at a time, never through a symbolic link at any of them. With `create` the missing
// folders are made with `mode`. Invalid with errno set when it cannot: ELOOP where a link stands,
// ENOTDIR where something other than a folder does.
UniqueFd openFolderBeneath(int base, const std::string& relative, bool create, mode_t mode = 0755);

// Reads the whole regular file `name` of the open folder `dir`, never through a link at that name
// (ELOOP) and never waiting on anything but a regular file (EINVAL). With `fromDevice` the cached pages
// are dropped first, so that what is read is what the device holds. False with errno set.
bool readFileAt(int dir, const std::string& name, std::vector<std::uint8_t>& out, bool fromDevice = false);

} // namespace ferry::platform
