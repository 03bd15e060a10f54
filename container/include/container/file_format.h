// The fixed pieces of the encrypted file layout, shared by every reader and writer of the format:
//
//   offset 0        H bytes   header text, UTF-16LE, no byte-order mark
//   offset H        P bytes   zero filler, P = S - ((H + 8) mod S), none when that is S
//   offset H + P    8 bytes   trailer: pad count (unsigned 16-bit little-endian), six zero bytes
//   offset H + P + 8          content: chunks of S bytes, each its own AES-CBC chain
//
// S is the alignment (AlignmentLength), H the header length in bytes.
#pragma once

#include "platform/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferry::format {

// The first 65 code units of every header; the eight size digits follow.
inline constexpr std::u16string_view kProlog =
    u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><!--KVTRSFileHeaderSize=0x";
inline constexpr std::size_t kPrologUnits = 65;
inline constexpr std::size_t kSizeDigits = 8;
// The header ends with the root's end tag and CR LF.
inline constexpr std::u16string_view kEndTag = u"</KVTEncryptedDataFile>\r\n";
inline constexpr std::u16string_view kSizePlaceholder = u"0x00000000";
inline constexpr std::size_t kTrailerSize = 8;

// No header is longer than this; a longer one is not a header. Alignments above it are refused too.
inline constexpr std::uint64_t kMaxHeaderBytes = 1u << 20;
inline constexpr std::uint32_t kMaxAlignment = 1u << 20;

static_assert(kProlog.size() == kPrologUnits);

// An alignment that can be used as a chunk size: positive, a multiple of 16, at most kMaxAlignment.
constexpr bool isUsableAlignment(std::int64_t s) {
    return s > 0 && s <= kMaxAlignment && s % 16 == 0;
}

// The offset of the content: the smallest multiple of S that is at least H + 8. S must be usable.
constexpr std::uint64_t contentOffset(std::uint64_t headerBytes, std::uint32_t alignment) {
    return (headerBytes + kTrailerSize + alignment - 1) / alignment * alignment;
}

// The zero bytes between the header and the trailer.
constexpr std::uint64_t fillerLength(std::uint64_t headerBytes, std::uint32_t alignment) {
    return contentOffset(headerBytes, alignment) - headerBytes - kTrailerSize;
}

// The pad count of the trailer: the zero bytes that complete the last chunk to a multiple of 16.
constexpr std::uint16_t padCount(std::uint64_t plaintextBytes) {
    return static_cast<std::uint16_t>((16 - plaintextBytes % 16) % 16);
}

// The filler and the trailer that follow a header of the given length.
ByteBuffer fillerAndTrailer(std::uint64_t headerBytes, std::uint32_t alignment, std::uint16_t padCount);

// The eight size digits for a header of the given length, or nothing when it cannot be expressed.
std::optional<std::u16string> sizeDigits(std::uint64_t headerBytes, bool upperCase);

// The plaintext file name of an encrypted file: the name without a final ".xml" (any case); the name
// unchanged when it has none. The second form works on a name as the file system spells it (bytes).
std::u16string plaintextName(std::u16string_view encryptedName);
std::string plaintextFileName(std::string_view encryptedName);

// ---- The check of the content, made by every reader path before anything is deciphered ----------------
//
// The format carries no check of its own on the content: a reader that deciphers whatever follows the
// trailer hands out garbage as if it were the file. Content that cannot have been written by a writer of
// the format is therefore refused, whichever reader located it.
enum class ContentFault {
    None,
    UnusableAlignment,  // the header states an alignment that cannot be used as the chunk size
    ContentOutsideFile, // the content would start beyond the end of the file
    NotWholeBlocks,     // the content is not a whole number of 16-byte blocks: it was cut off
    ImpossiblePadCount, // the pad count is above 15, or more than the content holds
};

struct ContentExtent {
    std::uint64_t offset = 0;          // where the content starts
    std::uint64_t length = 0;          // its bytes
    std::uint64_t plaintextLength = 0; // what it deciphers to, the pad bytes cut
};

// Checks the content of a file of `fileSize` bytes whose content starts at `contentOffset` and whose
// trailer holds `padCount`; `unusableAlignment` is what the reader found about the stated alignment.
ContentFault checkContent(std::uint64_t fileSize, std::uint64_t contentOffset, std::uint16_t padCount,
                          bool unusableAlignment, ContentExtent& out);

// The text with every character that XML 1.0 cannot carry (controls other than tab, LF and CR;
// U+FFFE, U+FFFF) replaced by U+FFFD, so that any XML reader can load a header holding it.
std::u16string xmlSafeText(std::u16string_view text);

} // namespace ferry::format
