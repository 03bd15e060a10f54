// Small file helpers: an owning handle, whole reads and writes, and replacing a file's contents
// atomically (a crash leaves either the old or the new file, never a mix).
#pragma once

#include "platform/files.h"
#include "platform/hresult.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/types.h>
#endif

namespace ferry::platform {

// Owns a file or folder handle (a descriptor on Linux) and closes it.
class UniqueFd {
public:
    explicit UniqueFd(FileHandle fd = kNoFile) noexcept : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    FileHandle get() const noexcept { return m_fd; }
    bool valid() const noexcept { return isValidHandle(m_fd); }
    void reset(FileHandle fd = kNoFile) noexcept;
    // Gives up ownership without closing.
    FileHandle release() noexcept {
        const FileHandle fd = m_fd;
        m_fd = kNoFile;
        return fd;
    }

private:
    FileHandle m_fd;
};

// Loops over short transfers and EINTR. False on an error or an early end (errno tells, EIO for an end).
bool writeAll(FileHandle fd, const void* data, std::size_t n) noexcept;
bool preadAll(FileHandle fd, void* data, std::size_t n, std::uint64_t offset) noexcept;

// Makes `dir` and its missing parents with `permissions`. False when it cannot.
bool makeDirectories(const std::string& dir, unsigned permissions) noexcept;

// The folder part of a path ("." for a bare name, "/" for a file in the root).
std::string directoryOf(const std::string& path);

// Writes new contents for `path` into a temporary file in the same folder through `writeContents`
// (which returns false on failure, errno set), gives it `permissions` (and the owner `uid`/`gid` when not
// -1, as far as permitted, on POSIX), flushes it to disk, renames it over `path` and flushes the folder.
// The old file stays untouched on every failure.
HRESULT replaceFileAtomically(const std::string& path, unsigned permissions,
                              const std::function<bool(FileHandle fd)>& writeContents, long long uid = -1,
                              long long gid = -1);

#ifndef _WIN32
// Linux forms over descriptors, for the code that prepares drives there.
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
#endif

} // namespace ferry::platform
