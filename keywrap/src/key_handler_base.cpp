/*
 * Gives the key handlers their shared cryptographic helpers: KDF2, SHA-256, key and key-hash
 * derivation, AES-ECB wrapping and unwrapping, and the built-in default key material, each passed
 * straight to the crypto library. The constructor points the diagnostic log at the client
 * configuration. The only logic of its own is verifyDecryptAES, which derives a 32-byte hash from
 * a candidate FEK and compares it with the stored one. createBlankKey sizes the output buffers
 * that the derivations then fill.
 */
#include "keywrap/key_handler_base.h"

#include "crypto/key_derivation.h"
#include "log/kvrslog.h"

#include <algorithm>

namespace ferry::keywrap {

namespace {

// Both createBlankKey overloads use this. A negative length is refused with its own code before
// anything is allocated. Otherwise the buffer becomes `length` zero bytes (32 gives 32 zeros, 0
// gives an empty buffer with S_OK), and an allocation failure returns E_FAIL instead of throwing.
template <class Buffer> HRESULT blankKey(Buffer& buffer, int length) {
    if (length < 0)
        return RSKH_NEGATIVE_KEY_LENGTH;
    try {
        buffer.assign(static_cast<std::size_t>(length), 0);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

} // namespace

CRSKeyHandlerBase::CRSKeyHandlerBase() {
    KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
}

CRSKeyHandlerBase::~CRSKeyHandlerBase() = default;

HRESULT CRSKeyHandlerBase::KDF2(std::span<const std::uint8_t> Z, std::span<const std::uint8_t> P,
                                std::span<std::uint8_t> K) {
    return ferry::crypto::kdf2(Z, P, K);
}

HRESULT CRSKeyHandlerBase::Sha256(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> hash) {
    return ferry::crypto::sha256(data, hash);
}

HRESULT CRSKeyHandlerBase::createBlankKey(ferry::SecureBuffer& buffer, int length) {
    return blankKey(buffer, length);
}

HRESULT CRSKeyHandlerBase::createBlankKey(ByteBuffer& buffer, int length) {
    return blankKey(buffer, length);
}

HRESULT CRSKeyHandlerBase::generateAESPassword(std::span<const std::uint8_t> source, ferry::SecureBuffer& key,
                                               int hashChoice) {
    return ferry::crypto::deriveKey(source, key, hashChoice);
}

HRESULT CRSKeyHandlerBase::generateKeyHash(std::span<const std::uint8_t> source, ByteBuffer& hashKeyBuffer,
                                           int hashChoice) {
    return ferry::crypto::deriveKeyHash(source, hashKeyBuffer, hashChoice);
}

bool CRSKeyHandlerBase::verifyDecryptAES(std::span<const std::uint8_t> storedHash,
                                         std::span<const std::uint8_t> candidateFEK, int hashChoice) {
    try {
        ByteBuffer hash;
        // The hash buffer is sized to 32 bytes before generateKeyHash writes into it. A failure in
        // either step counts as "does not verify".
        if (createBlankKey(hash, 32) != S_OK || generateKeyHash(candidateFEK, hash, hashChoice) != S_OK)
            return false;
        // Both ranges are given, so a stored hash whose length differs from the derived one is a
        // mismatch and neither buffer is read past its end.
        return std::equal(hash.begin(), hash.end(), storedHash.begin(), storedHash.end());
    } catch (...) {
        // An exception counts as a failed check, so callers go on to their next candidate.
        return false;
    }
}

HRESULT CRSKeyHandlerBase::encryptAES(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                                      ByteBuffer& out) {
    return ferry::crypto::aesEcbEncrypt(key, data, out);
}

HRESULT CRSKeyHandlerBase::decryptAES(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                                      ferry::SecureBuffer& out) {
    return ferry::crypto::aesEcbDecrypt(key, data, out);
}

std::span<const std::uint8_t, 32> CRSKeyHandlerBase::builtInDefaultKeyMaterial() {
    return ferry::crypto::builtInDefaultKeyMaterial();
}

} // namespace ferry::keywrap
