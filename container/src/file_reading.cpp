/*
 * Opens and reads the file on disk through the platform layer: a read-only open that accepts only
 * regular files, a positioned read that loops over short reads, and the size from the file's
 * status.
 */
#include "container/file_reading.h"

#include "platform/files.h"

#include <cerrno>

namespace ferry::format {

namespace fp = ferry::platform;

// errno is captured right after a failed open; a handle that is open but not a regular file is
// closed, with EISDIR reported for a folder and EINVAL otherwise.
fp::FileHandle openRegularFile(const std::string& utf8Path, int& error) {
    const fp::FileHandle fd = fp::openReadOnly(utf8Path.c_str());
    if (!fp::isValidHandle(fd)) {
        error = errno;
        return fp::kNoFile;
    }
    fp::FileStatus st;
    if (!fp::statusOf(fd, st) || st.kind != fp::FileKind::Regular) {
        error = st.kind == fp::FileKind::Folder ? EISDIR : EINVAL;
        fp::closeHandle(fd);
        return fp::kNoFile;
    }
    error = 0;
    return fd;
}

// The loop stops when readAt returns zero or less (end of file or error), so a result below
// `count` means fewer bytes were available.
std::size_t readUpTo(fp::FileHandle fd, std::uint64_t offset, std::uint8_t* out, std::size_t count) noexcept {
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t n = fp::readAt(fd, out + done, count - done, offset + done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Zero for an invalid handle or a failed status call, which cannot be told apart from an empty
// file.
std::uint64_t fileSize(fp::FileHandle fd) noexcept {
    fp::FileStatus st;
    if (!fp::isValidHandle(fd) || !fp::statusOf(fd, st))
        return 0;
    return st.size;
}

} // namespace ferry::format
