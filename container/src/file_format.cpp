/*
 * Pure helpers for the encrypted-file layout, each working only on its arguments. They build the
 * zero filler and the two-byte pad-count trailer that follow a header, and write the fixed-width
 * hex digits of the header size field. They strip a ".xml" suffix to get the plaintext name, check
 * the bounds of the encrypted content, and replace characters that XML cannot carry.
 */
#include "container/file_format.h"

namespace ferry::format {

// The buffer is fillerLength zero bytes followed by the trailer, whose first two bytes carry the
// pad count low byte first, so a pad count of 0x0105 is stored as 05 01.
ByteBuffer fillerAndTrailer(std::uint64_t headerBytes, std::uint32_t alignment, std::uint16_t pad) {
    ByteBuffer out(static_cast<std::size_t>(fillerLength(headerBytes, alignment) + kTrailerSize), 0);
    out[out.size() - kTrailerSize] = static_cast<std::uint8_t>(pad & 0xFF);
    out[out.size() - kTrailerSize + 1] = static_cast<std::uint8_t>(pad >> 8);
    return out;
}

// Values above 32 bits give nullopt; otherwise the kSizeDigits positions are filled from the last
// one backwards, a nibble each, so 1186 ends in "4A2" (or "4a2") and the unused leading positions
// stay '0'.
std::optional<std::u16string> sizeDigits(std::uint64_t headerBytes, bool upperCase) {
    if (headerBytes > 0xFFFFFFFFull)
        return std::nullopt;
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string out(kSizeDigits, u'0');
    for (std::size_t i = kSizeDigits; i-- > 0; headerBytes >>= 4)
        out[i] = static_cast<char16_t>(digits[headerBytes & 0xF]);
    return out;
}

// The ".xml" suffix is compared case-insensitively for ASCII letters only, so "report.doc.XML"
// gives "report.doc"; names shorter than four units or with any other ending come back unchanged.
std::u16string plaintextName(std::u16string_view name) {
    constexpr std::u16string_view ext = u".xml";
    if (name.size() >= ext.size()) {
        bool match = true;
        for (std::size_t i = 0; i < ext.size(); ++i) {
            char16_t c = name[name.size() - ext.size() + i];
            if (c >= u'A' && c <= u'Z')
                c = static_cast<char16_t>(c - u'A' + u'a');
            match = match && c == ext[i];
        }
        if (match)
            return std::u16string(name.substr(0, name.size() - ext.size()));
    }
    return std::u16string(name);
}

// The same rule as plaintextName, applied to narrow text.
std::string plaintextFileName(std::string_view name) {
    constexpr std::string_view ext = ".xml";
    if (name.size() >= ext.size()) {
        bool match = true;
        for (std::size_t i = 0; i < ext.size(); ++i) {
            char c = name[name.size() - ext.size() + i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            match = match && c == ext[i];
        }
        if (match)
            return std::string(name.substr(0, name.size() - ext.size()));
    }
    return std::string(name);
}

// The checks run in order and `out` is zeroed first, so any fault leaves an empty extent. For
// example, fileSize 1056 and offset 1024 give a length of 32 (two 16-byte blocks); pad 5 gives a
// plaintext length of 27, and pad 16 is an ImpossiblePadCount.
ContentFault checkContent(std::uint64_t fileSize, std::uint64_t contentOffset, std::uint16_t padCount,
                          bool unusableAlignment, ContentExtent& out) {
    out = ContentExtent{};
    if (unusableAlignment)
        return ContentFault::UnusableAlignment;
    if (contentOffset > fileSize)
        return ContentFault::ContentOutsideFile;
    const std::uint64_t length = fileSize - contentOffset;
    if (length % 16 != 0)
        return ContentFault::NotWholeBlocks;
    if (padCount > 15 || padCount > length)
        return ContentFault::ImpossiblePadCount;
    out.offset = contentOffset;
    out.length = length;
    out.plaintextLength = length - padCount;
    return ContentFault::None;
}

// Control characters other than tab, LF and CR, and the units U+FFFE and U+FFFF, become U+FFFD;
// every other unit, surrogates included, is kept as it is.
std::u16string xmlSafeText(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF)
            c = 0xFFFD;
    return out;
}

} // namespace ferry::format
