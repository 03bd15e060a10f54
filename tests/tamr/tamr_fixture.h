// Shared helpers of the Tamr tests: module start-up, records that release themselves, hex and the
// NIST CAVP / RFC vector files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamr/tamr.h"
#include "tamr/tamr_impl.h"

namespace tamrtest {

using Bytes = std::vector<std::uint8_t>;

// Puts the module into the operational state (init and self test) unless it already is.
void ensureOperational();

Bytes hex(std::string_view text);
std::string toHex(std::span<const std::uint8_t> bytes);
Bytes randomBytes(std::size_t n); // from OpenSSL's generator

// One record of caller memory, set up through the size protocol and released on destruction.
class Record {
public:
    Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    Record(Record&& o) noexcept : m_mem(std::move(o.m_mem)), m_live(std::exchange(o.m_live, false)) {}
    Record& operator=(Record&&) = delete;
    ~Record() { release(); }

    // Runs setup(record, &size) twice as callers do: size query, then the real call. Returns its code.
    template <class Setup> std::uint32_t setup(Setup&& call) {
        std::uint32_t size = 0;
        std::uint32_t rc = call(nullptr, &size);
        if (rc != TAMR_ERROR_BUFFER_TOO_SMALL)
            return rc;
        m_mem.assign(size, 0);
        rc = call(m_mem.data(), &size);
        m_live = rc == TAMR_ERROR_NONE;
        return rc;
    }
    void release() {
        if (m_live)
            TamrRelease(m_mem.data());
        m_live = false;
    }
    void* get() { return m_live ? m_mem.data() : nullptr; }
    std::span<const std::uint8_t> memory() const { return m_mem; }

private:
    Bytes m_mem;
    bool m_live = false;
};

// An AES record with an optional mode record over it (declared after, so released first).
struct AesContext {
    AesContext(std::span<const std::uint8_t> key, std::uint32_t direction, std::uint32_t modeKind);
    std::uint32_t rc = TAMR_ERROR_NONE;
    Record aes;
    Record mode;
    void* cipher() { return modeKind == TAMR_KIND_AES ? aes.get() : mode.get(); }
    std::uint32_t modeKind;
};

// The folder of Debian's python3-cryptography-vectors, or empty when the package is absent.
std::filesystem::path cavpRoot();

// A vector file as blank-line separated records of "NAME = value" lines under "[SECTION]" headers.
struct VectorRecord {
    std::string section;
    std::map<std::string, std::string> fields;
    bool has(const std::string& name) const { return fields.count(name) != 0; }
    Bytes bytes(const std::string& name) const { return hex(fields.at(name)); }
    long number(const std::string& name) const { return std::stol(fields.at(name)); }
};
std::vector<VectorRecord> readVectorFile(const std::filesystem::path& file);

// Every AES implementation, for parameterised tests; unavailable ones are skipped.
inline constexpr std::uint32_t kAesImplementations[] = {TAMR_AES_IMPL_TABLES, TAMR_AES_IMPL_AESNI,
                                                        TAMR_AES_IMPL_VAES};
std::string implementationName(std::uint32_t implementation);
std::string shaImplementationName(std::uint32_t implementation);

} // namespace tamrtest
