// Key derivation and AES-ECB key wrapping through the crypto module, shared by the key handlers, the
// policy block's administrator key and the Mac layout's header writer.
//
// Hash choice: 1 selects the SHA-256 derivation; any other value selects KDF2 over SHA-1.
//
// These need the crypto module initialised and self-tested. They log nothing, return result codes and
// never let an exception out.
#pragma once

#include "platform/hresult.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace ferry::crypto {

// KDF2 with SHA-1: K (its whole length) = SHA-1(Z || C(0) || P) || SHA-1(Z || C(1) || P) || ..., the
// counter C(i) as four little-endian bytes starting at 0, the last block cut to what K still needs.
// An empty Z or P adds nothing. E_FAIL when the crypto module refuses.
HRESULT kdf2(std::span<const std::uint8_t> Z, std::span<const std::uint8_t> P, std::span<std::uint8_t> K);

// The SHA-256 digest of the data.
HRESULT sha256(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> hash);

// Fills the key (its current length L) with the key derived from the source: hash choice 1 takes the
// first L bytes of SHA-256(source) (L at most 32, else E_FAIL); otherwise KDF2 with Z = the first
// floor(m/2) source bytes and P = the rest. An empty source stands for the default key material
// (registry value "DefaultKeyMaterial" under the machine's "SOFTWARE\Vaultmere\Removable Storage",
// built-in default otherwise).
HRESULT deriveKey(std::span<const std::uint8_t> source, ferry::SecureBuffer& key, int hashChoice);

// Keys derived from passwords, kept for one run of work (one command, one user action) so that a run over
// many files derives each password's key once per hash choice and length instead of once per file. Each
// file still checks the key it unwraps against its own verification value; the cache only saves the
// derivation, whose result depends on nothing but the password's bytes, the hash choice and the length.
// Passwords and keys are held in memory that is wiped when an entry goes and when the cache goes.
// Thread-safe: the threads of one run share it.
class DerivedKeyCache {
public:
    DerivedKeyCache();
    ~DerivedKeyCache();
    DerivedKeyCache(const DerivedKeyCache&) = delete;
    DerivedKeyCache& operator=(const DerivedKeyCache&) = delete;

    // While a Use lives, derivePasswordKey on its thread goes through the cache (the innermost Use
    // wins; null turns the cache off for the scope).
    class Use {
    public:
        explicit Use(DerivedKeyCache* cache) noexcept;
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        DerivedKeyCache* m_previous;
    };

    // How many keys it holds.
    std::size_t size() const;
    // Wipes and drops every key.
    void clear() noexcept;

private:
    friend HRESULT derivePasswordKey(std::span<const std::uint8_t>, ferry::SecureBuffer&, int);
    struct Entry;
    bool find(std::span<const std::uint8_t> source, int hashChoice, ferry::SecureBuffer& key) const;
    void keep(std::span<const std::uint8_t> source, int hashChoice, const ferry::SecureBuffer& key);

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries; // oldest first
};

// deriveKey for the bytes of a password: the key from the thread's cache (see DerivedKeyCache::Use) when
// it holds it, else derived and kept there. Without a cache in use, or for an empty source (which stands
// for the default key material, a setting that may change), exactly deriveKey.
HRESULT derivePasswordKey(std::span<const std::uint8_t> source, ferry::SecureBuffer& key, int hashChoice);

// Derives deriveKey(source, L = the buffer's length, hashChoice) and replaces the buffer's contents with
// the Base64 text of the derived bytes (ASCII). E_FAIL for an empty buffer.
HRESULT deriveKeyHash(std::span<const std::uint8_t> source, ByteBuffer& hashKeyBuffer, int hashChoice);

// AES-ECB (key of 16, 24 or 32 bytes; data a whole, non-zero number of 16-byte blocks), no IV. The
// result is appended to `out`. Codes: 511 AES setup failed, 512 ECB size not reported, 513 no memory
// for the ECB record, 504 / 503 the cipher failed (e.g. data not a whole number of blocks); decryption
// gives E_FAIL when the module reports no record size.
HRESULT aesEcbEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, ByteBuffer& out);
HRESULT aesEcbDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                      ferry::SecureBuffer& out);

// The built-in default key material (used when the registry value is absent): 32 bytes.
std::span<const std::uint8_t, 32> builtInDefaultKeyMaterial();

} // namespace ferry::crypto
