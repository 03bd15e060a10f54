/*
 * Converts text between UTF-16, UTF-8 and wide strings, replacing unpaired surrogates, invalid
 * UTF-8 and out-of-range code points with U+FFFD. forEachUtf16 is the shared decoding step and
 * appendUtf16 the shared encoding step. vformatWide wraps vswprintf so that a result that does not
 * fit is cut off instead of lost, and hexLower writes bytes as lowercase hex.
 */
#include "platform/text.h"

#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <vector>

namespace ferry::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Calls f(code point) for each character of UTF-16 text.
template <class F> void forEachUtf16(std::u16string_view in, F&& f) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t u = in[i];
        // A valid pair combines into one code point, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        if (isHighSurrogate(u) && i + 1 < in.size() && isLowSurrogate(in[i + 1])) {
            f(0x10000 + ((u - 0xD800) << 10) + (in[i + 1] - 0xDC00));
            ++i;
        } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
            f(kReplacement);
        } else {
            f(u);
        }
    }
}

void appendUtf16(std::u16string& out, char32_t cp) {
    // Out-of-range values and surrogate code points are encoded as U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = kReplacement;
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        // E.g. 0x1F600 - 0x10000 = 0xF600 splits into high 0x3D (D83D) and low 0x200 (DE00).
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

} // namespace

std::string toUtf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    // The encoded length follows the code point: 1 byte below 0x80, 2 below 0x800, 3 below
    // 0x10000, and 4 otherwise.
    forEachUtf16(in, [&](char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    });
    return out;
}

std::u16string fromUtf8(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            // min rejects overlong forms, e.g. C0 80 decodes to 0, below 0x80.
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        std::size_t j = 1;
        // Stops at the first byte that is not a continuation, and that byte is read again as a new
        // start.
        for (; j < len && i + j < in.size(); ++j) {
            const auto b = static_cast<unsigned char>(in[i + j]);
            if ((b & 0xC0) != 0x80)
                break;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Encoded surrogates and values above 0x10FFFF pass this check and become U+FFFD in
        // appendUtf16.
        if (j < len || cp < min) {
            // Truncated, interrupted or overlong: one replacement for the bytes looked at.
            out.push_back(static_cast<char16_t>(kReplacement));
            i += j;
            continue;
        }
        appendUtf16(out, cp);
        i += len;
    }
    return out;
}

std::wstring toWide(std::u16string_view in) {
    std::wstring out;
    out.reserve(in.size());
    // Each code point becomes one wchar_t, with unpaired surrogates already replaced.
    forEachUtf16(in, [&](char32_t cp) { out.push_back(static_cast<wchar_t>(cp)); });
    return out;
}

std::u16string fromWide(std::wstring_view in) {
    std::u16string out;
    appendWideAsUtf16(out, in, static_cast<std::size_t>(-1));
    return out;
}

bool appendWideAsUtf16(std::u16string& out, std::wstring_view in, std::size_t maxUnits) {
    for (wchar_t wc : in) {
        const auto cp = static_cast<char32_t>(wc);
        // need is computed before any replacement, and invalid values take one unit. On false the
        // unit that did not fit is not written, but earlier units stay.
        const std::size_t need = (cp >= 0x10000 && cp <= 0x10FFFF) ? 2 : 1;
        if (out.size() + need > maxUnits)
            return false;
        appendUtf16(out, cp);
    }
    return true;
}

// Returns the characters written without the NUL, or -1; when count > 0, buf is always
// NUL-terminated.
int vformatWide(wchar_t* buf, std::size_t count, const wchar_t* format, std::va_list args, bool* truncated) {
    if (truncated)
        *truncated = false;
    if (buf == nullptr || count == 0)
        return -1;
    buf[0] = L'\0';
    if (format == nullptr)
        return -1;

    // args is copied for each attempt, so it stays usable for the retries below.
    std::va_list copy;
    va_copy(copy, args);
    int n = std::vswprintf(buf, count, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<std::size_t>(n) < count)
        return n;
    if (n >= 0) {
        // Some C libraries (MinGW's) return the length of the whole text, as snprintf does, when it did
        // not fit: what fits is kept.
        buf[count - 1] = L'\0';
        if (truncated)
            *truncated = true;
        return static_cast<int>(count - 1);
    }

    // vswprintf fails both when the text does not fit and when the format cannot be applied. Tell the
    // two apart with a larger scratch buffer, then keep what fits.
    constexpr std::size_t kMaxScratch = 1u << 20;
    // The scratch size starts at the larger of 4096 and 4 * count and grows fourfold up to 1 <<
    // 20, e.g. count 100 gives 4096, 16384, 65536, 262144 and 1048576. If every size fails, the
    // format is treated as unusable.
    for (std::size_t size = count * 4 < 4096 ? 4096 : count * 4; size <= kMaxScratch; size *= 4) {
        std::vector<wchar_t> scratch(size);
        va_copy(copy, args);
        n = std::vswprintf(scratch.data(), size, format, copy);
        va_end(copy);
        if (n >= 0) {
            const std::size_t keep =
                static_cast<std::size_t>(n) < count - 1 ? static_cast<std::size_t>(n) : count - 1;
            std::wmemcpy(buf, scratch.data(), keep);
            buf[keep] = L'\0';
            if (truncated)
                *truncated = keep < static_cast<std::size_t>(n);
            return static_cast<int>(keep);
        }
    }
    buf[0] = L'\0';
    return -1;
}

std::string hexLower(const std::uint8_t* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

} // namespace ferry::text
