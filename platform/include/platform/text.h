// Conversions between the text encodings the layers meet: UTF-16 (our wide strings), UTF-8 (file
// names and configuration files on Linux) and wchar_t text (UTF-32 here; the log's format strings).
// Malformed input never fails: a lone surrogate or an invalid UTF-8 sequence becomes U+FFFD.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferry::text {

std::string toUtf8(std::u16string_view in);
std::u16string fromUtf8(std::string_view in);

std::wstring toWide(std::u16string_view in);
std::u16string fromWide(std::wstring_view in);

// Appends the UTF-16 form of `in` to `out` without letting `out` grow beyond `maxUnits`; a character
// that would not fit whole (a surrogate pair) is left out. Returns false when something was cut.
bool appendWideAsUtf16(std::u16string& out, std::wstring_view in, std::size_t maxUnits);

// The value of a hexadecimal digit (either case), or -1.
constexpr int hexDigitValue(char32_t c) {
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A' + 10);
    return -1;
}

// The bytes as lower-case hexadecimal digits, two a byte.
std::string hexLower(const std::uint8_t* bytes, std::size_t n);

// printf-style wide formatting that never overruns: writes at most `count` wchar_t including the
// terminator, cutting the text when it is longer. Returns the length written (without the terminator),
// or -1 when the format itself cannot be applied (then buf holds an empty string). `*truncated` (if
// given) tells whether the text was cut.
int vformatWide(wchar_t* buf, std::size_t count, const wchar_t* format, std::va_list args,
                bool* truncated = nullptr);

} // namespace ferry::text
