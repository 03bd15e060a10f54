#include "container/header_probe.h"

#include "container/file_format.h"
#include "container/file_reading.h"
#include "container/rs_file_parser.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

using ferry::container::CRSFileParser;

namespace ferry::format {

namespace {

constexpr std::size_t kPieceSize = 2048;

// The start of the text as a decimal integer, as the C runtime reads it: leading white space and a
// sign allowed, parsing stops at the first non-digit ("0xFFFFFFFF" gives 0). Clamped to 64 bits.
std::int64_t leadingDecimal(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        value = std::min<std::int64_t>(value * 10 + (text[i] - u'0'),
                                       std::numeric_limits<std::int32_t>::max() + 1LL);
    return negative ? -value : value;
}

bool startsWithProlog(const ByteBuffer& bytes) {
    if (bytes.size() < 2 * format::kPrologUnits)
        return false;
    for (std::size_t i = 0; i < format::kPrologUnits; ++i)
        if (bytes[2 * i] != static_cast<std::uint8_t>(format::kProlog[i]) || bytes[2 * i + 1] != 0)
            return false;
    return true;
}

// The UTF-16LE end tag, searched at code-unit boundaries only.
const ByteBuffer& endTagBytes() {
    static const ByteBuffer bytes = [] {
        ByteBuffer b;
        for (char16_t c : format::kEndTag) {
            b.push_back(static_cast<std::uint8_t>(c & 0xFF));
            b.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        return b;
    }();
    return bytes;
}

// The byte offset of the first end tag at an even offset at or after `from`, or npos.
std::size_t findEndTag(const ByteBuffer& text, std::size_t from) {
    const ByteBuffer& tag = endTagBytes();
    std::size_t pos = std::min(from, text.size());
    while (pos < text.size()) {
#ifdef __GLIBC__
        // The C library's search is several times faster than the generic one on these texts.
        const void* found = ::memmem(text.data() + pos, text.size() - pos, tag.data(), tag.size());
        if (found == nullptr)
            return std::string::npos;
        const auto offset = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - text.data());
#else
        const auto hit = std::search(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(),
                                     std::boyer_moore_horspool_searcher(tag.begin(), tag.end()));
        if (hit == text.end())
            return std::string::npos;
        const auto offset = static_cast<std::size_t>(hit - text.begin());
#endif
        if (offset % 2 == 0)
            return offset;
        pos = offset + 1;
    }
    return std::string::npos;
}

} // namespace

std::uint32_t HeaderProbe::alignmentOr(std::uint32_t sectorSize) const {
    return alignmentFound && isUsableAlignment(statedAlignment) ? static_cast<std::uint32_t>(statedAlignment)
                                                                : sectorSize;
}

HeaderProbe probeHeader(ferry::platform::FileHandle fd, ByteBuffer& text) {
    HeaderProbe probe;
    text.assign(kPieceSize, 0);
    std::size_t got = readUpTo(fd, 0, text.data(), kPieceSize);
    text.resize(got);
    if (!startsWithProlog(text))
        return probe;
    const std::size_t tagBytes = endTagBytes().size();
    std::size_t searched = 0;
    for (;;) {
        const std::size_t at = findEndTag(text, searched);
        if (at != std::string::npos) {
            probe.headerBytes = at == 0 ? 0 : at + tagBytes;
            break;
        }
        // Carry on with the next piece; a header never grows beyond the bound.
        if (got < kPieceSize || text.size() >= kMaxHeaderBytes)
            return probe;
        searched = text.size() >= tagBytes ? text.size() - tagBytes + 1 : 0;
        const std::size_t old = text.size();
        text.resize(old + kPieceSize);
        got = readUpTo(fd, old, text.data() + old, kPieceSize);
        text.resize(old + got);
    }
    if (probe.headerBytes == 0)
        return probe;
    return alignmentOfHeader(std::span(text.data(), static_cast<std::size_t>(probe.headerBytes)));
}

HeaderProbe alignmentOfHeader(std::span<const std::uint8_t> header) {
    HeaderProbe probe;
    probe.headerBytes = header.size();
    wstring16 alignment;
    CRSFileParser parser;
    if (parser.getAlignmentFromXML(header, alignment) == S_OK) {
        probe.alignmentFound = true;
        probe.statedAlignment = leadingDecimal(alignment);
        const bool missing = probe.statedAlignment == 0 || probe.statedAlignment == -1;
        probe.unusableAlignment = !missing && !isUsableAlignment(probe.statedAlignment);
        if (missing)
            probe.alignmentFound = false; // "0xFFFFFFFF" (no element), 0 or -1: the sector size stands
    }
    return probe;
}

bool trailerFits(std::uint64_t headerBytes, std::uint32_t alignment, std::uint64_t fileSize) {
    return headerBytes > 0 && contentOffset(headerBytes, alignment) <= fileSize;
}

} // namespace ferry::format
