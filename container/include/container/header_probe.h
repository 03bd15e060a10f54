// How every reader of this project decides whether an open file is an encrypted file, and where its
// header ends: the prolog at byte 0, the end tag with its CR LF found in 2048-byte pieces (never beyond
// the header bound), the alignment the header states, and a trailer that lies inside the file.
#pragma once

#include "platform/files.h"
#include "platform/types.h"

#include <cstdint>
#include <span>

namespace ferry::format {

struct HeaderProbe {
    std::uint64_t headerBytes = 0;    // 0: not an encrypted file's header (no prolog, or no end tag)
    bool alignmentFound = false;      // the header parsed and has an AlignmentLength
    std::int64_t statedAlignment = 0; // its leading decimal number (0 when missing)
    bool unusableAlignment = false;   // stated, not 0 or -1, and not usable as a chunk size
    // The chunk size to use: the stated alignment when usable, else `sectorSize`.
    std::uint32_t alignmentOr(std::uint32_t sectorSize) const;
};

// Reads the start of the open file `fd` (one 2048-byte read for a file that does not start with the
// prolog) and answers as above; `text` receives the bytes read (the header is its first headerBytes).
HeaderProbe probeHeader(ferry::platform::FileHandle fd, ByteBuffer& text);

// What a whole header (its H bytes) states about the alignment, read as probeHeader reads it: the fields
// of HeaderProbe, headerBytes = H. For readers that find the header by other means.
HeaderProbe alignmentOfHeader(std::span<const std::uint8_t> header);

// True when the trailer that follows a header of `headerBytes` with chunk size `alignment` lies inside a
// file of `fileSize` bytes: the last condition for a file to count as encrypted.
bool trailerFits(std::uint64_t headerBytes, std::uint32_t alignment, std::uint64_t fileSize);

} // namespace ferry::format
