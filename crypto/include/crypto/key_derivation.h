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

#include <cstdint>
#include <span>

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
