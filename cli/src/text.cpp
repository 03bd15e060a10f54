/*
 * Decodes UTF-8 for secrets, terminal output and JSON, and formats byte counts and Base64.
 * decodeOne is the only validator: utf8ToSecureUtf16 turns its code points into UTF-16 units, and
 * validSequence reuses it to measure valid sequences for escapeForTerminal and utf8ForJson.
 */
#include "text.h"

#include "platform/files.h"

#include <cstdio>

namespace ferry::cli {

namespace {

// Decodes one code point at s[i]; advances i. Returns 0xFFFD on malformed input and sets ok=false.
char32_t decodeOne(std::string_view s, std::size_t& i, bool& ok) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The leading byte sets the length: 110xxxxx gives 2, 1110xxxx 3, 11110xxx 4; continuation
    // bytes and 0xF8 and above give 0.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Only one byte is consumed, so decoding resynchronizes at the next byte.
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        ok = false;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the leading byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    char32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        unsigned char cc = byte(i + static_cast<std::size_t>(k));
        if ((cc & 0xC0) != 0x80) {
            // Stops before the bad byte, so it is decoded next as a start of its own; "\xC3A"
            // gives U+FFFD, then 'A'.
            i += static_cast<std::size_t>(k);
            ok = false;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    static const char32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    i += static_cast<std::size_t>(len);
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values above
    // U+10FFFF; i has already moved past the whole sequence.
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ok = false;
        return 0xFFFD;
    }
    return cp;
}

template <class Out> bool decodeInto(std::string_view in, Out& out) {
    // Once false, ok stays false, and the output is still built in full.
    bool ok = true;
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        char32_t cp = decodeOne(in, i, ok);
        // Splits into a surrogate pair: U+1F600 becomes 0xF600, then D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return ok;
}

} // namespace

bool utf8ToSecureUtf16(std::string_view in, ferry::SecureWString& out) {
    return decodeInto(in, out);
}

std::string formatBytes(double bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    // Stops at TiB: 1536 gives "1.5 KiB" and 500 gives "500 B", with no decimals for plain bytes.
    while (bytes >= 1024.0 && u < 4) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

namespace {

// The length of the valid UTF-8 sequence at s[i] (1..4), or 0 when there is none.
std::size_t validSequence(std::string_view s, std::size_t i) {
    std::size_t j = i;
    bool ok = true;
    const char32_t cp = decodeOne(s, j, ok);
    (void)cp;
    // Only the length is wanted; the decoded code point is thrown away.
    return ok ? j - i : 0;
}

} // namespace

std::string escapeForTerminal(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    auto hex = [&](unsigned char c) {
        static const char* digits = "0123456789abcdef";
        out += "\\x";
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    };
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        // Where a backslash separates folders it falls through to the plain ASCII branch and is
        // copied unchanged.
        if (c == '\\' && !ferry::platform::isPathSeparator('\\')) {
            // (On Windows a backslash only ever separates folders: no name holds one.)
            out += "\\\\";
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            hex(c);
            ++i;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (const std::size_t n = validSequence(name, i); n > 0) {
            // C1 controls (U+0080..U+009F) act on terminals as well.
            const auto second = static_cast<unsigned char>(name[i + 1]);
            // C2 80..C2 9F encode U+0080..U+009F; each byte is escaped, as in "\xc2\x85".
            if (n == 2 && c == 0xC2 && second < 0xA0) {
                hex(c);
                hex(second);
            } else {
                out.append(name.substr(i, n));
            }
            i += n;
        } else {
            // An invalid leading byte is escaped alone, and the bytes after it are looked at
            // again.
            hex(c);
            ++i;
        }
    }
    return out;
}

std::string utf8ForJson(std::string_view name, bool& exact) {
    exact = true;
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = validSequence(name, i);
        if (n > 0) {
            out.append(name.substr(i, n));
            i += n;
        } else {
            // Each byte that is not part of a valid sequence becomes one U+FFFD of its own.
            out += "\xEF\xBF\xBD";
            exact = false;
            ++i;
        }
    }
    return out;
}

std::string base64Of(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    // One leftover byte gives two characters and "==", two give three and "="; "M" becomes "TQ==".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63]};
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

} // namespace ferry::cli
