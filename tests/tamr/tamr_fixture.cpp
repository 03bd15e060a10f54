/*
 * Implements the shared test helpers: putting the module in its operational state, hex in both
 * directions, random bytes from OpenSSL, AES contexts and the parsing of vector files. AesContext
 * sets up its AES record first and its mode record over it, since mode setup takes the AES record.
 * Each Record runs the size query before the real setup. readVectorFile turns a file into records
 * tagged with the section they appeared under.
 */
#include "tamr_fixture.h"

#include <fstream>
#include <stdexcept>

#include <openssl/rand.h>

namespace tamrtest {

void ensureOperational() {
    if (TamrGetState() == TAMR_STATE_OPERATIONAL)
        return;
    // Forcing POWER_ON lets TamrInit run from whatever state an earlier test left; the self test
    // then runs on a 2048-byte work buffer.
    TamrSetState(TAMR_STATE_POWER_ON);
    if (TamrInit() != TAMR_ERROR_NONE)
        throw std::runtime_error("TamrInit failed");
    Bytes work(2048, 0x05);
    if (TamrTest(work.data(), static_cast<std::uint32_t>(work.size())) != TAMR_ERROR_NONE)
        throw std::runtime_error("TamrTest failed");
}

Bytes hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("not hex");
    };
    Bytes out;
    // Two characters make one byte; an odd trailing character is dropped and any non-hex character
    // throws.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

Bytes randomBytes(std::size_t n) {
    Bytes b(n);
    if (n != 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return b;
}

AesContext::AesContext(std::span<const std::uint8_t> key, std::uint32_t direction, std::uint32_t kind)
    : modeKind(kind) {
    // Key sizes of 16, 24 or 32 bytes give 128, 192 or 256 bits.
    const auto bits = static_cast<std::uint32_t>(key.size() * 8);
    rc = aes.setup(
        [&](void* r, std::uint32_t* s) { return TamrAesSetup(128, key.data(), bits, direction, r, s); });
    // A failed AES setup leaves its code in rc and no mode record; the raw AES kind needs none.
    if (rc != TAMR_ERROR_NONE || kind == TAMR_KIND_AES)
        return;
    rc = mode.setup([&](void* r, std::uint32_t* s) {
        return kind == TAMR_KIND_ECB ? TamrEcbSetup(aes.get(), r, s) : TamrCbcSetup(aes.get(), r, s);
    });
}

std::filesystem::path cavpRoot() {
    const std::filesystem::path root = "/usr/lib/python3/dist-packages/cryptography_vectors";
    return std::filesystem::is_directory(root) ? root : std::filesystem::path{};
}

std::vector<VectorRecord> readVectorFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot open " + file.string());
    std::vector<VectorRecord> records;
    VectorRecord current;
    std::string section;
    // Only records that gathered fields are kept, so runs of blank lines add nothing; the next
    // record starts under the current section.
    auto flush = [&] {
        if (!current.fields.empty())
            records.push_back(current);
        current = VectorRecord{};
        current.section = section;
    };
    auto trim = [](std::string s) {
        const auto b = s.find_first_not_of(" \t\r");
        const auto e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string{} : s.substr(b, e - b + 1);
    };
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#')
            continue;
        if (line.front() == '[') {
            flush();
            // Drops the brackets, so [ENCRYPT] gives ENCRYPT.
            section = line.substr(1, line.size() - 2);
            current.section = section;
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // A name repeated within one record overwrites the earlier value.
        current.fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    // Catches a last record that is not followed by a blank line.
    flush();
    return records;
}

std::string implementationName(std::uint32_t implementation) {
    switch (implementation) {
    case TAMR_AES_IMPL_TABLES:
        return "Tables";
    case TAMR_AES_IMPL_AESNI:
        return "AesNi";
    case TAMR_AES_IMPL_VAES:
        return "Vaes";
    default:
        return "Auto";
    }
}

std::string shaImplementationName(std::uint32_t implementation) {
    switch (implementation) {
    case TAMR_SHA_IMPL_PORTABLE:
        return "Portable";
    case TAMR_SHA_IMPL_SHANI:
        return "ShaNi";
    default:
        return "Auto";
    }
}

} // namespace tamrtest
