// The wipe of files that held plaintext: the file's bytes are overwritten with the character '0' (0x30)
// in 64 KiB blocks, flushed to the device, and only then is the file removed. Every step goes through
// the I/O seam.
//
// A file with more than one name (hard links) is never overwritten: that would change what its other
// names show. Only the one name is removed, and the caller is told so.
#pragma once

#include "platform/files.h"

#include <cstdint>

namespace ferry::platform {

// Overwrites `length` bytes of the open file from offset 0 with '0'. 0, or -1 with errno set.
int overwriteWithZeroCharacters(FileHandle fd, std::uint64_t length);

enum class WipeResult {
    Wiped,    // overwritten, flushed and removed
    NameOnly, // other names lead to the same file: this name was removed, the bytes were kept
    Failed,   // errno tells; the file may be partly overwritten but is still there
};

// Opens `name` in the open folder `dirFd` for overwriting, never through a symbolic link and without
// waiting on a FIFO; a read-only file of this user is made writable for it first (it is about to go).
// The handle, or kNoFile with errno set.
FileHandle openForWipeAt(FileHandle dirFd, const char* name);

// Wipes the regular file `name` inside the open folder `dirFd`, never through a symbolic link (a link or
// anything that is not a regular file is only removed). On Failed, `*error` (when given) holds the errno.
WipeResult wipeFileAt(FileHandle dirFd, const char* name, int* error = nullptr);

} // namespace ferry::platform
