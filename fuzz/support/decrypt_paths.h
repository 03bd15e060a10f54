// Whole-file decryption as the programs do it, through the file engine, for the targets and tests that
// feed damaged files:
//   - with the Windows reader (the ferry tool, the Windows program): the reader recognises the file by its
//     prolog and end tag and takes the alignment from the header; the key handler tries every method of
//     the request; the content is deciphered in chunks of the alignment;
//   - with the Mac reader: recognition by extension and size digits, the header length from the digits,
//     the block size of the volume, the password method only.
// Each ends in one of three ways; no other outcome (an exception, a crash) is acceptable.
#pragma once

#include "platform/types.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace ferry::fuzz {

struct Outcome {
    enum class Kind {
        Plain,     // not an encrypted file
        Refused,   // a clean error: damaged, or no key fits
        Decrypted, // the plaintext
    };
    Kind kind = Kind::Refused;
    std::string reason; // for Refused
    ferry::SecureBuffer plaintext;
};

// Through the engine with the Windows reader.
Outcome decryptLikeTool(const std::filesystem::path& file, std::span<const std::uint8_t> requestTLV);

// Through the engine with the Mac reader (the file name must end in ".xml") and its password key recovery.
Outcome decryptLikeMac(const std::u16string& file, std::span<const std::uint8_t> requestTLV);

const char* kindName(Outcome::Kind kind);

} // namespace ferry::fuzz
