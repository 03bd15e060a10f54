/*
 * Derives keys and runs single AES-ECB calls through the crypto module. deriveKey takes the wanted
 * length from the key buffer it is given. It then either truncates a SHA-256 digest or runs KDF2
 * over SHA-1, with the source split in two halves. An empty source is first replaced by the
 * default key material, taken from a registry value or else the built-in table. derivePasswordKey
 * puts a per-thread DerivedKeyCache, installed by DerivedKeyCache::Use, in front of deriveKey.
 * Every module record is sized by a null-buffer query, allocated, then set up, and TamrRecord
 * releases or wipes it on every way out.
 */
#include "crypto/key_derivation.h"

#include "crypto/rsutil.h"
#include "platform/registry.h"
#include "tamr/tamr.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

namespace ferry::crypto {

namespace {

// Default key material for derivations from an empty source. Kept as the setting's default so that files
// stay interchangeable; an administrator may set another value in the registry.
constexpr std::array<std::uint8_t, 32> kDefaultKeyMaterial = {
    0x4C, 0x9E, 0x27, 0xB1, 0xD0, 0x5A, 0x83, 0xF6, 0xE2, 0x17, 0x4B, 0xC8, 0xA9, 0x5D, 0x30, 0x16,
    0xF7, 0xE8, 0x2C, 0x4B, 0x19, 0xA6, 0xD0, 0x5E, 0x3B, 0x7F, 0x81, 0x42, 0xC6, 0xAD, 0x9E, 0x05};
// Registry location of the setting read by defaultKeyMaterial.
constexpr std::u16string_view kSettingsKey = u"SOFTWARE\\Vaultmere\\Removable Storage";
constexpr std::u16string_view kDefaultKeyMaterialValue = u"DefaultKeyMaterial";
// A registry value longer than this many bytes is ignored, and the built-in material is used
// instead.
constexpr std::size_t kMaxKeyMaterial = 1024;

constexpr std::size_t kSha1Bytes = TAMR_SHA1_DIGEST_BYTES;

// One caller-allocated record of the crypto module: in place when small, on the heap otherwise; released
// (zeroed by the module) once set up.
class TamrRecord {
public:
    TamrRecord() = default;
    TamrRecord(const TamrRecord&) = delete;
    TamrRecord& operator=(const TamrRecord&) = delete;
    // A record that was set up is released through the module. One that was never set up, or whose
    // release failed, is wiped over m_size bytes. After a failed allocate that size is 0, so
    // nothing is wiped.
    ~TamrRecord() {
        // The module zeroes a record on release; one it never filled holds nothing, but is wiped anyway.
        if (!m_setUp || TamrRelease(get()) != TAMR_ERROR_NONE)
            ferry::secureWipe(get(), m_size);
    }

    // Sizes up to sizeof(m_local), 384 bytes, stay inline. Larger sizes get a heap block of whole
    // 32-bit words: 390 bytes becomes (390 + 3) / 4 = 98 words, or 392 bytes.
    bool allocate(std::uint32_t size) {
        m_size = size;
        if (size > sizeof(m_local)) {
            m_heap.reset(new (std::nothrow) std::uint32_t[(size + 3) / 4]);
            if (!m_heap) {
                m_size = 0;
                return false;
            }
        }
        return true;
    }
    // The heap block, once allocated, takes over from the inline buffer.
    void* get() { return m_heap ? static_cast<void*>(m_heap.get()) : static_cast<void*>(m_local); }
    void setUp() { m_setUp = true; }

private:
    alignas(16) std::uint32_t m_local[96] = {};
    std::unique_ptr<std::uint32_t[]> m_heap;
    std::uint32_t m_size = 0;
    bool m_setUp = false;
};

// Sets up a hash record with the module's size protocol.
template <class Setup> bool setUpHash(Setup setup, TamrRecord& record) {
    // The null-buffer query must answer BUFFER_TOO_SMALL with a size; any other answer, success
    // included, is a failure. Only a successful second call marks the record for release.
    std::uint32_t size = 0;
    if (setup(nullptr, &size) != TAMR_ERROR_BUFFER_TOO_SMALL || !record.allocate(size) ||
        setup(record.get(), &size) != TAMR_ERROR_NONE)
        return false;
    record.setUp();
    return true;
}

// The module takes 32-bit lengths, so larger inputs are refused before the casts in hashAdd and
// aesEcb could cut them short.
bool fitsModule(std::size_t n) {
    return n <= std::numeric_limits<std::uint32_t>::max();
}

// An empty span adds nothing and makes no module call.
bool hashAdd(TamrRecord& record, std::span<const std::uint8_t> data) {
    return data.empty() ||
           TamrHashAdd(record.get(), data.data(), static_cast<std::uint32_t>(data.size())) == TAMR_ERROR_NONE;
}

// The default key material: the registry setting when it holds one, else the built-in value.
void defaultKeyMaterial(ferry::SecureBuffer& out) {
    ferry::platform::RegValue value;
    const auto reg = ferry::platform::registry();
    // The registry value is used only when it is binary, non-empty and at most kMaxKeyMaterial
    // bytes. A missing registry, a failed query or any other type falls back to the built-in
    // material.
    if (reg &&
        reg->queryValue(ferry::platform::RegHive::LocalMachine, kSettingsKey, kDefaultKeyMaterialValue,
                        value) == S_OK &&
        value.type == ferry::platform::RegBinary && !value.data.empty() &&
        value.data.size() <= kMaxKeyMaterial) {
        out.assign(value.data.begin(), value.data.end());
        // The registry copy is wiped once its bytes sit in the SecureBuffer.
        ferry::secureWipe(value.data.data(), value.data.size());
        return;
    }
    out.assign(kDefaultKeyMaterial.begin(), kDefaultKeyMaterial.end());
}

enum class Direction { Encrypt, Decrypt };

// AES-ECB through the crypto module, in its calling order: AES setup (size, allocate, setup), ECB setup
// likewise, one encrypt or decrypt call, release of the ECB record and then of the AES record.
template <class Buffer>
HRESULT aesEcb(Direction direction, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
               Buffer& out) {
    const bool encrypt = direction == Direction::Encrypt;
    // Only encryption reports the specific size-query codes; decryption reports E_FAIL for them.
    const HRESULT sizeFailure = encrypt ? RSKH_AES_SETUP_FAILED : E_FAIL;
    const HRESULT ecbSizeFailure = encrypt ? RSKH_ECB_SIZE_FAILED : E_FAIL;
    // An oversized key or data length gives RSKH_AES_SETUP_FAILED in both directions.
    if (key.size() > 64 || !fitsModule(data.size()))
        return RSKH_AES_SETUP_FAILED;
    const std::uint32_t keyBits = static_cast<std::uint32_t>(key.size() * 8);
    const std::uint32_t dir = encrypt ? TAMR_DIRECTION_ENCRYPT : TAMR_DIRECTION_DECRYPT;

    TamrRecord aes;
    std::uint32_t size = 0;
    const std::uint32_t sizeQuery = TamrAesSetup(128, key.data(), keyBits, dir, nullptr, &size);
    if (sizeQuery != TAMR_ERROR_BUFFER_TOO_SMALL)
        return sizeQuery == TAMR_ERROR_NONE ? sizeFailure : RSKH_AES_SETUP_FAILED;
    if (!aes.allocate(size) ||
        TamrAesSetup(128, key.data(), keyBits, dir, aes.get(), &size) != TAMR_ERROR_NONE)
        return RSKH_AES_SETUP_FAILED;
    aes.setUp();

    TamrRecord ecb; // declared after the AES record: released before it
    size = 0;
    if (TamrEcbSetup(aes.get(), nullptr, &size) != TAMR_ERROR_BUFFER_TOO_SMALL)
        return ecbSizeFailure;
    // Only the ECB record's allocation failure reports RSKH_ECB_NO_MEMORY; a failed AES allocation
    // reports RSKH_AES_SETUP_FAILED.
    if (!ecb.allocate(size))
        return RSKH_ECB_NO_MEMORY;
    if (TamrEcbSetup(aes.get(), ecb.get(), &size) != TAMR_ERROR_NONE)
        return ecbSizeFailure;
    ecb.setUp();

    // The result is appended behind whatever out already holds, and is exactly data.size() bytes
    // long.
    const std::size_t start = out.size();
    out.resize(start + data.size());
    const auto length = static_cast<std::uint32_t>(data.size());
    const std::uint32_t rc =
        encrypt ? TamrEncrypt(ecb.get(), nullptr, 0, data.data(), out.data() + start, length)
                : TamrDecrypt(ecb.get(), nullptr, 0, data.data(), out.data() + start, length);
    if (rc != TAMR_ERROR_NONE) {
        // On failure, only the appended region is wiped and cut off, so out ends at its earlier
        // length.
        ferry::secureWipe(out.data() + start, data.size());
        out.resize(start);
        return encrypt ? RSKH_AES_ENCRYPT_FAILED : RSKH_AES_DECRYPT_FAILED;
    }
    return S_OK;
}

} // namespace

// Fills K with SHA-1(Z || counter || P) blocks, the counter starting at 0 and written
// little-endian. A 32-byte K takes all 20 bytes of block 0 and the first 12 of block 1. An empty K
// returns S_OK without hashing.
HRESULT kdf2(std::span<const std::uint8_t> Z, std::span<const std::uint8_t> P,
                                std::span<std::uint8_t> K) {
    try {
        // This check refuses a length whose block count would reach the 32-bit counter's limit.
        if (!fitsModule(Z.size()) || !fitsModule(P.size()) || K.size() / kSha1Bytes >= 0xFFFFFFFFu)
            return E_FAIL;
        TamrRecord sha;
        // One hash record serves every block.
        if (!setUpHash(TamrSha1Setup, sha))
            return E_FAIL;
        std::array<std::uint8_t, kSha1Bytes> block{};
        std::uint32_t counter = 0;
        for (std::size_t done = 0; done < K.size(); done += kSha1Bytes, ++counter) {
            const std::array<std::uint8_t, 4> c = {
                static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
                static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 24)};
            if (!hashAdd(sha, Z) || !hashAdd(sha, c) || !hashAdd(sha, P) ||
                TamrHashOut(sha.get(), block.data(), kSha1Bytes) != TAMR_ERROR_NONE) {
                // Any failure wipes all of K, including blocks already written, and the scratch
                // block.
                ferry::secureWipe(K.data(), K.size());
                ferry::secureWipe(block.data(), block.size());
                return E_FAIL;
            }
            std::memcpy(K.data() + done, block.data(), std::min(kSha1Bytes, K.size() - done));
        }
        ferry::secureWipe(block.data(), block.size());
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT sha256(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> hash) {
    try {
        TamrRecord sha;
        if (!fitsModule(data.size()) || !setUpHash(TamrSha256Setup, sha) || !hashAdd(sha, data) ||
            TamrHashOut(sha.get(), hash.data(), TAMR_SHA256_DIGEST_BYTES) != TAMR_ERROR_NONE)
            return E_FAIL;
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// key must already have the wanted length. With hashChoice 1 the SHA-256 digest is cut to that
// length, so a 16-byte key gets its first 16 bytes. Any other choice runs KDF2 with Z as the first
// half and P as the rest; a 7-byte source gives Z 3 bytes and P 4 bytes.
HRESULT deriveKey(std::span<const std::uint8_t> source, ferry::SecureBuffer& key,
                                               int hashChoice) {
    try {
        ferry::SecureBuffer material;
        if (source.empty()) {
            defaultKeyMaterial(material);
            // source now points into material, which lives until this function returns.
            source = material;
        }
        if (hashChoice == 1) {
            // SHA-256 cannot give more than 32 bytes, so a longer key is refused before any
            // hashing.
            if (key.size() > TAMR_SHA256_DIGEST_BYTES)
                return E_FAIL;
            std::array<std::uint8_t, TAMR_SHA256_DIGEST_BYTES> digest{};
            const HRESULT hr = sha256(source, digest);
            if (hr == S_OK)
                std::copy_n(digest.begin(), key.size(), key.begin());
            ferry::secureWipe(digest.data(), digest.size());
            return hr;
        }
        const std::size_t half = source.size() / 2;
        return kdf2(source.first(half), source.subspan(half), key);
    } catch (...) {
        return E_FAIL;
    }
}

namespace {

// The cache derivePasswordKey uses on this thread (DerivedKeyCache::Use).
thread_local DerivedKeyCache* t_passwordKeys = nullptr;

// A run tries few passwords; a user who keeps typing wrong ones pushes the oldest out.
constexpr std::size_t kMaxCachedKeys = 64;

// deriveKey's two derivations: 1 is SHA-256, anything else KDF2.
int derivationOf(int hashChoice) {
    // Every choice other than 1 maps to 0, so entries made under choices 0 and 2 match each other,
    // both being KDF2.
    return hashChoice == 1 ? 1 : 0;
}

} // namespace

struct DerivedKeyCache::Entry {
    ferry::SecureBuffer source;
    int derivation = 0;
    // A lookup matches only when derivation, requested key length and source bytes are all equal.
    ferry::SecureBuffer key; // its length is the length it was derived to
};

DerivedKeyCache::DerivedKeyCache() = default;

DerivedKeyCache::~DerivedKeyCache() {
    clear();
}

// Installs the cache for this thread and restores the previous one on destruction, so nested Use
// objects stack. A null cache turns caching off.
DerivedKeyCache::Use::Use(DerivedKeyCache* cache) noexcept : m_previous(t_passwordKeys) {
    t_passwordKeys = cache;
}

DerivedKeyCache::Use::~Use() {
    t_passwordKeys = m_previous;
}

std::size_t DerivedKeyCache::size() const {
    const std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void DerivedKeyCache::clear() noexcept {
    const std::lock_guard lock(m_mutex);
    m_entries.clear(); // the buffers' allocator wipes them
}

// Searches linearly under the mutex and copies into key, which the caller has already sized. A hit
// does not move the entry.
bool DerivedKeyCache::find(std::span<const std::uint8_t> source, int hashChoice,
                           ferry::SecureBuffer& key) const {
    const int derivation = derivationOf(hashChoice);
    const std::lock_guard lock(m_mutex);
    for (const Entry& e : m_entries) {
        if (e.derivation == derivation && e.key.size() == key.size() &&
            std::equal(e.source.begin(), e.source.end(), source.begin(), source.end())) {
            std::copy(e.key.begin(), e.key.end(), key.begin());
            return true;
        }
    }
    return false;
}

void DerivedKeyCache::keep(std::span<const std::uint8_t> source, int hashChoice, const ferry::SecureBuffer& key) {
    // The entry is built before the lock is taken, so its copies are made outside the mutex.
    Entry entry;
    entry.source.assign(source.begin(), source.end());
    entry.derivation = derivationOf(hashChoice);
    entry.key = key;
    const std::lock_guard lock(m_mutex);
    for (const Entry& e : m_entries)
        if (e.derivation == entry.derivation && e.key.size() == key.size() && e.source == entry.source)
            return; // another thread of the run derived it meanwhile
    // At 64 entries the earliest inserted one is dropped; lookups do not refresh an entry's
    // position.
    if (m_entries.size() >= kMaxCachedKeys)
        m_entries.erase(m_entries.begin());
    m_entries.push_back(std::move(entry));
}

HRESULT derivePasswordKey(std::span<const std::uint8_t> source, ferry::SecureBuffer& key, int hashChoice) {
    DerivedKeyCache* cache = t_passwordKeys;
    // No installed cache, an empty source (which is derived from the default material) or an empty
    // key goes straight to deriveKey.
    if (cache == nullptr || source.empty() || key.empty())
        return deriveKey(source, key, hashChoice);
    try {
        if (cache->find(source, hashChoice, key))
            return S_OK;
        const HRESULT hr = deriveKey(source, key, hashChoice);
        // Only successful derivations are stored.
        if (hr == S_OK)
            cache->keep(source, hashChoice, key);
        return hr;
    } catch (...) {
        return E_FAIL;
    }
}

// The incoming buffer's size sets the derived length. On success the buffer is replaced by the
// base64 text of the derived key; on any failure it is left unchanged.
HRESULT deriveKeyHash(std::span<const std::uint8_t> source, ByteBuffer& hashKeyBuffer,
                                           int hashChoice) {
    try {
        if (hashKeyBuffer.empty())
            return E_FAIL;
        ferry::SecureBuffer derived(hashKeyBuffer.size(), 0);
        HRESULT hr = deriveKey(source, derived, hashChoice);
        if (hr != S_OK)
            return hr;
        ByteBuffer text;
        if (base64EncodeBuffer(derived, text) != S_OK)
            return E_FAIL;
        hashKeyBuffer = std::move(text);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT aesEcbEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                                      ByteBuffer& out) {
    try {
        return aesEcb(Direction::Encrypt, key, data, out);
    } catch (...) {
        return E_FAIL;
    }
}

// Decrypted bytes are appended to a SecureBuffer, while encrypted bytes go to a plain ByteBuffer.
HRESULT aesEcbDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                                      ferry::SecureBuffer& out) {
    try {
        return aesEcb(Direction::Decrypt, key, data, out);
    } catch (...) {
        return E_FAIL;
    }
}

// Always returns the compiled-in table, whatever the registry setting holds.
std::span<const std::uint8_t, 32> builtInDefaultKeyMaterial() {
    return kDefaultKeyMaterial;
}

} // namespace ferry::crypto
