/*
 * Recognises and reads the UTF-16LE XML header at the start of an encrypted file in this format.
 * The header's own byte length is stored as hexadecimal digits right after the prolog.
 * getXMLHeaderSize reads those digits from the low bytes starting at byte 2*kPrologUnits, and
 * boundedHeaderSize keeps only lengths that fit within both the file and format::kMaxHeaderBytes.
 * isEncryptedFile uses that length to check the prolog and the closing tag. readHeader loads the
 * header, picks the block size, and finds the content offset and padding length. hasPasswordKey
 * parses a loaded header with pugixml.
 */
#include "macformat/mac_file_reader.h"

#include "container/file_format.h"
#include "container/file_reading.h"
#include "container/header_probe.h"
#include "platform/files.h"
#include "platform/text.h"

#include <pugixml.hpp>

#include <cstdio>

namespace ferry::macformat {

namespace format = ferry::format;

namespace {

// Bytes read by isEncryptedFile for the "0x" check; only bytes up to index 128 are inspected.
constexpr std::size_t kFirstRead = 2048;
// Bytes read by getXMLHeaderSize; the size digits must end before this offset.
constexpr std::size_t kSizeRead = 4096;
constexpr std::size_t kDigitsOffset = 2 * format::kPrologUnits; // byte 130
// Both are counts of UTF-16 units; the checks below double them to get byte offsets.
constexpr std::size_t kL1 = format::kPrologUnits;               // units of the prolog
constexpr std::size_t kL2 = 23;                                 // units of "</KVTEncryptedDataFile>"

// Owns a descriptor opened from a UTF-16 path, which is converted to UTF-8 first. get() gives
// kNoFile when the open failed, so callers test it before use.
class Fd {
public:
    explicit Fd(const wstring16& path) {
        int error = 0;
        m_fd.reset(format::openRegularFile(ferry::text::toUtf8(path), error));
        m_size = format::fileSize(m_fd.get());
    }
    ferry::platform::FileHandle get() const { return m_fd.valid() ? m_fd.get() : ferry::platform::kNoFile; }
    std::uint64_t size() const { return m_size; }

private:
    ferry::platform::UniqueFd m_fd;
    std::uint64_t m_size = 0;
};

// H from the size digits, when it can be a header of this file: within the file and below the bound.
bool boundedHeaderSize(ferry::platform::FileHandle fd, std::uint64_t fileSize, std::uint64_t& headerBytes) {
    const std::int32_t h = MacFileReader::getXMLHeaderSize(fd);
    // getXMLHeaderSize returns 0 for a file too short to hold the digits, so a length of zero or
    // below is rejected along with oversized ones.
    if (h <= 0 || static_cast<std::uint64_t>(h) > fileSize ||
        static_cast<std::uint64_t>(h) > format::kMaxHeaderBytes)
        return false;
    headerBytes = static_cast<std::uint64_t>(h);
    return true;
}

// Only the text after the last '/' is searched, so a dot in a folder name does not count. Case
// matters: "a.xml" and "a.XML" pass, while "a.Xml" and "a" fail.
bool hasXmlExtension(std::string_view name) {
    const auto slash = name.find_last_of('/');
    if (slash != std::string_view::npos)
        name = name.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos)
        return false;
    const auto ext = name.substr(dot + 1);
    return ext == "xml" || ext == "XML";
}

} // namespace

// Walks the digits from last to first, multiplying the weight by 16 at each step. For example,
// "1A" gives 10*1 + 1*16 = 26; upper- and lower-case letters give the same value.
std::uint32_t MacFileReader::hexStringToInt(std::u16string_view digits) {
    std::uint32_t value = 0;
    std::uint32_t weight = 1;
    for (std::size_t i = digits.size(); i-- > 0; weight *= 16) {
        const char16_t c = digits[i];
        std::uint32_t d;
        if (c >= u'A' && c <= u'F')
            d = c - 55u;
        else if (c >= u'a' && c <= u'f')
            d = c - 87u;
        else
            d = static_cast<std::uint32_t>(c) - 48u;
        value += d * weight;
    }
    return value;
}

std::size_t MacFileReader::ustrlen(const char16_t* text) {
    if (text == nullptr)
        return 0;
    std::size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// The header is UTF-16LE, so unit i sits at byte 2*i and its ASCII digit is the low byte. The loop
// collects format::kSizeDigits such bytes, starting at kDigitsOffset.
std::int32_t MacFileReader::getXMLHeaderSize(ferry::platform::FileHandle fd) {
    std::uint8_t bytes[kSizeRead];
    const std::size_t got = format::readUpTo(fd, 0, bytes, sizeof bytes);
    // Puts the file position back to the start after the read, for callers that read the
    // descriptor next.
    ferry::platform::rewind(fd);
    // The last digit's low byte is at kDigitsOffset + 2*(kSizeDigits-1), so a shorter read cannot
    // hold every digit and gives 0.
    if (got < kDigitsOffset + 2 * format::kSizeDigits - 1)
        return 0;
    std::u16string digits;
    for (std::size_t i = 0; i < format::kSizeDigits; ++i)
        digits.push_back(static_cast<char16_t>(bytes[kDigitsOffset + 2 * i]));
    return static_cast<std::int32_t>(hexStringToInt(digits));
}

bool MacFileReader::validateKVRSFileEncryption(const wstring16& path) {
    Fd file(path);
    if (file.get() < 0) {
        std::fputs("original file handle not created in validate function\n", stderr);
        return false;
    }
    return isEncryptedFile(file.get(), ferry::text::toUtf8(path));
}

bool MacFileReader::isEncryptedFile(ferry::platform::FileHandle fd, std::string_view fileName) {
    if (!hasXmlExtension(fileName))
        return false;
    const std::uint64_t size = format::fileSize(fd);
    std::uint8_t first[kFirstRead];
    const std::size_t got = format::readUpTo(fd, 0, first, sizeof first);
    // Bytes 126 and 128 are the low bytes of the "0x" before the digits; both must be there.
    if (got <= 128 || first[126] != '0' || first[128] != 'x')
        return false;
    if (size < kDigitsOffset + 2 * format::kSizeDigits - 1)
        return false;
    std::uint64_t h = 0;
    if (!boundedHeaderSize(fd, size, h) || h < 2 * kL2)
        return false;
    if (2 * kL1 > h - 2 * kL2)
        return false;
    ByteBuffer header(static_cast<std::size_t>(h));
    if (format::readUpTo(fd, 0, header.data(), header.size()) != header.size())
        return false;
    // Every unit of the prolog and of the last kL2 units must have a nonzero low byte; a single
    // zero rejects the file.
    for (std::size_t i = 0; i < kL1; ++i)
        if (header[2 * i] == 0)
            return false;
    for (std::size_t i = 0; i < kL2; ++i)
        if (header[(h - 2 * kL2) + 2 * i] == 0)
            return false;
    return true;
}

std::int32_t MacFileReader::sectorSizeFor(const wstring16& path, const ferry::platform::VolumeInfo& volumes) {
    return sectorSizeForPath(ferry::text::toUtf8(path), volumes);
}

// Optical file systems get 2048-byte sectors. Every other type, and a path whose type cannot be
// found, gets 512.
std::int32_t MacFileReader::sectorSizeForPath(const std::string& path,
                                              const ferry::platform::VolumeInfo& volumes) {
    std::string type;
    if (volumes.fileSystemType(path, type) && ferry::platform::isOpticalFileSystem(type))
        return 2048;
    return 512;
}

// Returns -1 when the header states an unusable alignment. Otherwise it returns the probe's
// alignment, with the volume block size passed as the fallback.
std::int32_t MacFileReader::blockSizeOf(std::span<const std::uint8_t> header, std::int32_t volumeBlockSize) {
    const format::HeaderProbe stated = format::alignmentOfHeader(header);
    if (stated.unusableAlignment)
        return -1;
    return static_cast<std::int32_t>(stated.alignmentOr(static_cast<std::uint32_t>(volumeBlockSize)));
}

// Opens the path and defers to the descriptor overload; any exception, including one from the
// open, gives -1.
int MacFileReader::readHeader(const wstring16& path, std::int32_t volumeBlockSize, ByteBuffer& header,
                              std::uint16_t& paddingLength, std::uint64_t& contentOffset,
                              std::int32_t* blockSize) {
    try {
        Fd file(path);
        if (file.get() < 0)
            return -1;
        return readHeader(file.get(), volumeBlockSize, header, paddingLength, contentOffset, blockSize);
    } catch (...) {
        return -1;
    }
}

int MacFileReader::readHeader(ferry::platform::FileHandle fd, std::int32_t volumeBlockSize, ByteBuffer& header,
                              std::uint16_t& paddingLength, std::uint64_t& contentOffset,
                              std::int32_t* blockSize) {
    try {
        // Cleared first, so a failure before the block size is known leaves 0. A failure after
        // that point leaves the value found, which is -1 for an unusable stated alignment.
        if (blockSize != nullptr)
            *blockSize = 0;
        if (!format::isUsableAlignment(volumeBlockSize))
            return -1;
        std::uint64_t h = 0;
        if (!boundedHeaderSize(fd, format::fileSize(fd), h))
            return -1;
        header.assign(static_cast<std::size_t>(h), 0);
        // A short read means the file ends before the header length its digits state.
        if (format::readUpTo(fd, 0, header.data(), header.size()) != header.size())
            return -1;
        const std::int32_t s = blockSizeOf(header, volumeBlockSize);
        if (blockSize != nullptr)
            *blockSize = s;
        if (s < 0)
            return -1; // a stated chunk size no reader can use: the content cannot be told apart
        const std::uint64_t d = format::contentOffset(h, static_cast<std::uint32_t>(s));
        std::uint8_t trailer[format::kTrailerSize];
        if (format::readUpTo(fd, d - format::kTrailerSize, trailer, sizeof trailer) != sizeof trailer)
            return -1;
        // The kTrailerSize bytes just before the content offset start with the padding length as a
        // 16-bit little-endian number: bytes 0x10, 0x02 give 0x0210 = 528.
        paddingLength = static_cast<std::uint16_t>(trailer[0] | (trailer[1] << 8));
        contentOffset = d;
        return 0;
    } catch (...) {
        return -1;
    }
}

bool MacFileReader::hasPasswordKey(std::span<const std::uint8_t> header) {
    try {
        pugi::xml_document doc;
        // pugixml gets an even byte count so that no half UTF-16 unit is parsed; for example, 101
        // bytes become 100.
        if (!doc.load_buffer(header.data(), header.size() & ~std::size_t{1}, pugi::parse_default,
                             pugi::encoding_utf16_le))
            return false;
        // True only when a wrappedkey element sits under Password, under WrappedKeys, under the
        // root KVTEncryptedDataFile.
        return static_cast<bool>(doc.select_node("KVTEncryptedDataFile/WrappedKeys/Password/wrappedkey"));
    } catch (...) {
        return false;
    }
}

} // namespace ferry::macformat
