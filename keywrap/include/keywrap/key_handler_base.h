// CRSKeyHandlerBase: the common base of the per-method key handlers (password, certificate,
// workstation key), with the key derivation, hashing and AES helpers they share.
//
// A file's encryption key (FEK, 16 or 32 bytes) is stored in the header once per unlock method, wrapped
// under a key the method supplies. The same derivation gives the verification value ("hash") of the
// WrappedKeys element, against which every unwrapped FEK is checked, whatever the method.
//
// Hash choice: 1 selects SHA-256 derivation; any other value selects KDF2 over SHA-1.
//
// The helpers need the crypto module initialised and self-tested. They log nothing. Every operation
// returns a result code and never lets an exception out.
#pragma once

#include "platform/hresult.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace ferry::keywrap {

class CRSKeyHandlerBase {
public:
    CRSKeyHandlerBase();
    virtual ~CRSKeyHandlerBase();
    CRSKeyHandlerBase(const CRSKeyHandlerBase&) = delete;
    CRSKeyHandlerBase& operator=(const CRSKeyHandlerBase&) = delete;

    // ---- The five operations every method implements ------------------------------------------------
    // XML passes as UTF-16LE bytes without byte-order mark or terminator; TLVs in the tag-length-value
    // encoding (key request: container 1000 holding list 1001 of method entries).

    // 0 when the wrapped-keys XML holds this method's element, else the method's code.
    virtual HRESULT containsKeyTypeXML(const ByteBuffer& wrappedKeysXml) = 0;
    // 0 when the key request holds at least one key item for this method; 501 when it is not a key
    // request, 502 when it holds none.
    virtual HRESULT containsKeyTypeTLV(std::span<const std::uint8_t> requestTLV) = 0;
    // The method's request entry with one empty item per element of this method found in the XML.
    virtual HRESULT createKeyRequestTLV(const ByteBuffer& wrappedKeysXml, ferry::SecureBuffer& outTLV) = 0;
    // Appends the UTF-16LE text of a WrappedKeys document holding one element of this method per key item
    // (terminated by CR LF, as the document serialises).
    virtual HRESULT createXML(std::span<const std::uint8_t> requestTLV, std::span<const std::uint8_t> FEK,
                              ByteBuffer& outXml, int hashChoice) = 0;
    // Unwraps the FEK with the first key item that verifies. The IV output receives the decoded "iv"
    // attribute; the success output (where the method writes one) names the key that opened the file.
    virtual HRESULT decryptKeyFromXML(const ByteBuffer& wrappedKeysXml,
                                      std::span<const std::uint8_t> requestTLV, ByteBuffer& IV,
                                      ferry::SecureBuffer& FEK, ferry::SecureBuffer& successTLV) = 0;

    // ---- Shared helpers --------------------------------------------------------------------------------

    // KDF2 with SHA-1: K (its whole length) = SHA-1(Z || C(0) || P) || SHA-1(Z || C(1) || P) || ..., the
    // counter C(i) as four little-endian bytes starting at 0, the last block cut to what K still needs.
    // An empty Z or P adds nothing. E_FAIL when the crypto module refuses.
    static HRESULT KDF2(std::span<const std::uint8_t> Z, std::span<const std::uint8_t> P,
                        std::span<std::uint8_t> K);
    // The SHA-256 digest of the data.
    static HRESULT Sha256(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> hash);

    // Makes the buffer `length` zero bytes; 510 for a negative length.
    static HRESULT createBlankKey(ferry::SecureBuffer& buffer, int length);
    static HRESULT createBlankKey(ByteBuffer& buffer, int length);

    // Fills the key (its current length L) with the key derived from the source: hash choice 1 takes the
    // first L bytes of SHA-256(source) (L at most 32, else E_FAIL); otherwise KDF2 with Z = the first
    // floor(m/2) source bytes and P = the rest. An empty source stands for the default key material
    // (registry value "DefaultKeyMaterial" under the machine's "SOFTWARE\Vaultmere\Removable Storage",
    // built-in default otherwise).
    static HRESULT generateAESPassword(std::span<const std::uint8_t> source, ferry::SecureBuffer& key,
                                       int hashChoice);

    // Derives generateAESPassword(source, L = the buffer's length, hashChoice) and replaces the buffer's
    // contents with the Base64 text of the derived bytes (ASCII). E_FAIL for an empty buffer.
    static HRESULT generateKeyHash(std::span<const std::uint8_t> source, ByteBuffer& hashKeyBuffer,
                                   int hashChoice);

    // True when generateKeyHash(candidate, 32 bytes, hashChoice) equals the stored hash text exactly.
    static bool verifyDecryptAES(std::span<const std::uint8_t> storedHash,
                                 std::span<const std::uint8_t> candidateFEK, int hashChoice);

    // AES-ECB (key of 16, 24 or 32 bytes; data a whole, non-zero number of 16-byte blocks), no IV. The
    // result is appended to `out`. Codes: 511 AES setup failed, 512 ECB size not reported, 513 no memory
    // for the ECB record, 504 / 503 the cipher failed (e.g. data not a whole number of blocks); decryptAES
    // gives E_FAIL when the module reports no record size.
    static HRESULT encryptAES(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                              ByteBuffer& out);
    static HRESULT decryptAES(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                              ferry::SecureBuffer& out);

    // The built-in default key material (used when the registry value is absent): 32 bytes.
    static std::span<const std::uint8_t, 32> builtInDefaultKeyMaterial();
};

} // namespace ferry::keywrap
