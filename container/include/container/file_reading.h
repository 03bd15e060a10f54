// Opening and reading files of the drive, for the readers of the format (this program's and the Mac
// program's).
#pragma once

#include "platform/file_io.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ferry::format {

// Opens an existing regular file for reading and gives its descriptor, for the caller to own (e.g. in a
// UniqueFd). Never blocks (a FIFO is refused, not waited on). On failure kNoFile, and `error` holds the errno
// value (EISDIR for a folder, EINVAL for anything else that is not a regular file).
ferry::platform::FileHandle openRegularFile(const std::string& utf8Path, int& error);

// Reads up to `count` bytes at `offset`; the number read, short only at the end of the file or on an
// error.
std::size_t readUpTo(ferry::platform::FileHandle fd, std::uint64_t offset, std::uint8_t* out, std::size_t count) noexcept;

// The size of the open file; 0 when it cannot be told.
std::uint64_t fileSize(ferry::platform::FileHandle fd) noexcept;

} // namespace ferry::format
