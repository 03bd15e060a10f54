// How the Mac program reads the encrypted file format. It differs from the Windows reader:
//   - only files whose extension is exactly "xml" or "XML" are considered;
//   - the header length H comes from the eight size digits (UTF-16 units 65 to 72, bytes 130 to 144),
//     and exactly H bytes are the header;
//   - the alignment S is the header's AlignmentLength, as the Windows reader takes it: files written for
//     2048- and 4096-byte sectors are read with their own chunk size. A header that states no alignment
//     (none, 0 or -1) is read with the block size of its volume: 512, or 2048 on UDF and ISO 9660
//     volumes; one that states a size no reader can use (not a positive multiple of 16 up to 1 MiB) is
//     refused, never read with a guessed one.
// The content then starts at D = S x ceil((H + 8) / S); the trailer's pad count sits at D - 8.
//
// H is only ever used when it lies within the file and below one mebibyte.
#pragma once

#include "platform/files.h"
#include "platform/types.h"
#include "platform/volume.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ferry::macformat {

class MacFileReader {
public:
    // Whether the file at the path is an encrypted file, by the Mac program's test.
    static bool validateKVRSFileEncryption(const wstring16& path);
    // The same test on a file the caller opened (`fileName`: its name, for the extension test).
    static bool isEncryptedFile(ferry::platform::FileHandle fd, std::string_view fileName);

    // H from the size digits of the open file; the file position is 0 afterwards. 0 when the digits
    // cannot be read.
    static std::int32_t getXMLHeaderSize(ferry::platform::FileHandle fd);

    // The digits from the last to the first: 'A'..'F' count c - 55, 'a'..'f' c - 87, anything else
    // c - 48; digit k from the right is multiplied by 16^k (modulo 2^32).
    static std::uint32_t hexStringToInt(std::u16string_view digits);

    // The length of a terminated UTF-16 text in units; 0 for none.
    static std::size_t ustrlen(const char16_t* text);

    // The block size of the volume that holds the path: 2048 on optical media, else 512. It is the chunk
    // size of files whose header states no alignment.
    static std::int32_t
    sectorSizeFor(const wstring16& path,
                  const ferry::platform::VolumeInfo& volumes = ferry::platform::systemVolumeInfo());
    // The same for a path as the file system spells it (bytes).
    static std::int32_t sectorSizeForPath(const std::string& path,
                                          const ferry::platform::VolumeInfo& volumes);

    // The chunk size S of a file with this header: its AlignmentLength, or `volumeBlockSize` when it
    // states none; -1 when it states one that cannot be used.
    static std::int32_t blockSizeOf(std::span<const std::uint8_t> header, std::int32_t volumeBlockSize);

    // Reads the header (H bytes) and the pad count of an encrypted file and gives the content offset D
    // for its chunk size S (blockSizeOf, with `volumeBlockSize` for a header that states none). 0, or -1
    // when the file cannot be read that way. `blockSize`, when given, receives S (-1 when the header
    // states an unusable alignment, 0 when the header could not be read).
    static int readHeader(const wstring16& path, std::int32_t volumeBlockSize, ByteBuffer& header,
                          std::uint16_t& paddingLength, std::uint64_t& contentOffset,
                          std::int32_t* blockSize = nullptr);
    // The same on a file the caller opened.
    static int readHeader(ferry::platform::FileHandle fd, std::int32_t volumeBlockSize, ByteBuffer& header,
                          std::uint16_t& paddingLength, std::uint64_t& contentOffset,
                          std::int32_t* blockSize = nullptr);

    // Whether the header holds a password-wrapped key (KVTEncryptedDataFile/WrappedKeys/Password/
    // wrappedkey); a header that does not parse holds none.
    static bool hasPasswordKey(std::span<const std::uint8_t> header);
};

} // namespace ferry::macformat
