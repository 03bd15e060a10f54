/*
 * Converts text between UTF-16 and UTF-8, putting U+FFFD in place of anything that cannot be
 * decoded. toUtf8 joins surrogate pairs into code points and hands each one to putUtf8. fromUtf8
 * decodes byte sequences, rejects overlong, out-of-range and surrogate values, and hands each code
 * point to putUtf16. Malformed input never fails the call: each bad unit or sequence becomes one
 * replacement character.
 */
#include "platform/utf8.h"

namespace ferry {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Encodes one code point in 1 to 4 bytes, chosen by its size. For example, U+00E9 is below 0x800
// and becomes 0xC3 0xA9. toUtf8 never passes a value above 0x10FFFF, so the lead byte of the
// four-byte form always fits.
void putUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A code point above 0xFFFF becomes a surrogate pair. For U+1F600, subtracting 0x10000 gives
// 0xF600, which yields 0xD800|0x3D = 0xD83D and 0xDC00|0x200 = 0xDE00.
void putUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
}

} // namespace

std::string toUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate followed by a low one merges into one code point and uses up both
        // units. Any other surrogate becomes U+FFFD, including a high surrogate at the very end of
        // the text.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        putUtf8(out, c);
    }
    return out;
}

std::u16string fromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        std::size_t len = 0;
        char32_t c = 0;
        char32_t min = 0;
        // The lead byte sets the sequence length, its payload bits and the smallest value that
        // length may encode. This minimum is how overlong forms are caught, such as 0xC0 0x80 for
        // U+0000.
        if (b < 0x80) {
            len = 1, c = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, c = b & 0x07, min = 0x10000;
        } else {
            // A stray continuation byte or a byte from 0xF8 to 0xFF is replaced and skipped on its
            // own.
            putUtf16(out, kReplacement);
            ++i;
            continue;
        }
        std::size_t k = 1;
        // Collects continuation bytes until the expected length, the end of input, or a byte that
        // is not 10xxxxxx. Afterwards k counts the bytes used, lead byte included.
        for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k)
            c = (c << 6) | (p[i + k] & 0x3F);
        // The byte that cut a short sequence off is not consumed, so it is decoded again as a new
        // lead byte.
        if (k < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            putUtf16(out, kReplacement);
            i += k; // skip the lead byte and the continuation bytes that belonged to it
            continue;
        }
        putUtf16(out, c);
        i += len;
    }
    return out;
}

} // namespace ferry
