// RSUtil (Mac program): the Base64 text of the header fields, made with OpenSSL's Base64 filter over a
// memory sink. Lines break after 64 characters with LF; the final LF is removed. Both readers skip line
// breaks, so the text decodes wherever the format is read.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ferry::macformat {

class RSUtil {
public:
    // Empty text for empty input or when OpenSSL fails.
    static std::string base64EncodedString(std::span<const std::uint8_t> data);
};

} // namespace ferry::macformat
