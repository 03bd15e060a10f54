/*
 * Wipes a file named inside an open folder: its bytes are overwritten with '0' characters and
 * synced, the handle is closed and the name removed. wipeFileAt looks at the entry, opens it
 * through openForWipeAt and confirms the opened file is the one it looked at before writing. Files
 * with other hard links, and entries that are not regular files, only lose the name.
 */
#include "platform/wipe.h"

#include "platform/file_io.h"
#include "platform/io_seam.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace ferry::platform {

namespace {

constexpr std::size_t kWipeBlock = 64 * 1024;

// Removes the name; one retry, so that a single failing call does not leave it behind.
int removeName(FileHandle dirFd, const char* name) {
    if (ferry::io::removeAt(dirFd, name) == 0)
        return 0;
    return ferry::io::removeAt(dirFd, name);
}

} // namespace

int overwriteWithZeroCharacters(FileHandle fd, std::uint64_t length) {
    // The fill is ASCII '0', not NUL bytes. A length of 150000 writes 65536, 65536 and 18928 bytes
    // at offsets 0, 65536 and 131072; length 0 writes nothing and succeeds.
    static const std::string block(kWipeBlock, '0');
    for (std::uint64_t done = 0; done < length;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kWipeBlock));
        if (ferry::io::pwriteFull(fd, block.data(), n, done) != 0)
            return -1;
        done += n;
    }
    return 0;
}

FileHandle openForWipeAt(FileHandle dirFd, const char* name) {
    // Only EACCES leads to a second try, after allowOwnerWriteAt succeeds for the name; any other
    // failure returns at once with errno as set.
    FileHandle fd = ferry::io::openAt(dirFd, name, ferry::io::Open::WriteExisting);
    if (isValidHandle(fd) || errno != EACCES)
        return fd;
    if (allowOwnerWriteAt(dirFd, name) != 0)
        return kNoFile;
    return ferry::io::openAt(dirFd, name, ferry::io::Open::WriteExisting);
}

WipeResult wipeFileAt(FileHandle dirFd, const char* name, int* error) {
    auto failed = [&](int e) {
        if (error != nullptr)
            *error = e;
        return WipeResult::Failed;
    };
    FileStatus st;
    if (!statusAt(dirFd, name, st))
        return failed(errno);
    // Overwriting a file with another link would change data still reachable under that name, so
    // only single-link regular files are written.
    if (st.kind == FileKind::Regular && st.links <= 1) {
        UniqueFd fd(openForWipeAt(dirFd, name));
        if (!fd.valid())
            return failed(errno);
        FileStatus opened;
        if (!statusOf(fd.get(), opened))
            return failed(errno);
        // What was opened is what was looked at: no other file swapped in under the name.
        if (opened.device != st.device || opened.fileId != st.fileId || opened.kind != FileKind::Regular)
            return failed(EAGAIN);
        // The link count is read again from the open handle; if a link appeared meanwhile, st
        // takes the fresh status and only the name is removed below.
        if (opened.links <= 1) {
            if (overwriteWithZeroCharacters(fd.get(), opened.size) != 0 || ferry::io::syncData(fd.get()) != 0)
                return failed(errno);
            // Closed explicitly so a failing close is reported, and before removal so no handle of
            // ours stays open on the name.
            const FileHandle raw = fd.release();
            if (ferry::io::closeFile(raw) != 0)
                return failed(errno);
            if (removeName(dirFd, name) != 0)
                return failed(errno);
            return WipeResult::Wiped;
        }
        st = opened;
    }
    if (removeName(dirFd, name) != 0)
        return failed(errno);
    // A regular file reaching here kept its data under another link and reports NameOnly; other
    // entries report Wiped once removed.
    return st.kind == FileKind::Regular ? WipeResult::NameOnly : WipeResult::Wiped;
}

} // namespace ferry::platform
