// The administrator's policy, carried as a block appended to the program's executable: 4432 bytes of
// fields followed by the trailer "KVRS_SFX10". At start-up the block is read into the policy values; the
// default certificate is installed into the user's registry certificate store and the administrator key
// is unwrapped. Without a block (no trailer, or a file shorter than the block) the defaults apply.
//
// Layout (integers 32-bit signed little-endian; texts NUL-terminated in fixed areas, zero-filled):
//    0 reserved flag           4 minPasswordLength      8 minSpecialChars       12 minUpperCaseChars
//   16 minLowerCaseChars      20 minDigits             24 reserved             28
//   maxIncorrectPasswordAttempts 32 adminKeyEnabled        36 defaultCertEnabled    40 defaultCertBlobLength
//   44 validSpecialChars (200, UTF-16LE)   244 adminKeyText (256, 8-bit Base64)   500 defaultCertBlob (2000)
// 2500 defaultCertRegistryPath (520, UTF-16LE)   3020 defaultCertIssuer (1000)   4020 defaultCertSerialNumber
// (200) 4220 defaultCertStoreName (200)   4420 reserved   4424 encryptionMethod   4428 alternateHash   4432
// trailer
#pragma once

#include "platform/hresult.h"
#include "platform/types.h"
#include "policy/password_rules.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ferry::policy {

inline constexpr std::size_t kPolicyFieldsSize = 4432;
inline constexpr std::size_t kPolicyBlockSize = 4442;
inline constexpr std::string_view kPolicyTrailer = "KVRS_SFX10";
inline constexpr std::size_t kDefaultCertBlobSize = 2000;
inline constexpr std::size_t kAdminKeySize = 256;

// The machine setting that holds the key unwrapping the administrator key: "AdminKeyUnwrapKey" under the
// client settings key, hexadecimal text (REG_SZ) or raw bytes (REG_BINARY); this value when absent.
inline constexpr std::u16string_view kPolicySettingsKey = u"SOFTWARE\\Vaultmere\\Removable Storage";
inline constexpr std::u16string_view kAdminKeyUnwrapKeyValue = u"AdminKeyUnwrapKey";
inline constexpr std::u16string_view kDefaultAdminKeyUnwrapKey = u"5D0C9A37E2B14F68A3C7190B2E4D8F61";

// The block's fields as stored. Texts are what their areas hold up to the first NUL (or the area's end).
struct PolicyBlock {
    std::int32_t reserved0 = 0;
    std::int32_t minPasswordLength = 8;
    std::int32_t minSpecialChars = 0;
    std::int32_t minUpperCaseChars = 0;
    std::int32_t minLowerCaseChars = 0;
    std::int32_t minDigits = 0;
    std::int32_t reserved24 = 0;
    std::int32_t maxIncorrectPasswordAttempts = 3;
    std::int32_t adminKeyEnabled = 0;
    std::int32_t defaultCertEnabled = 0;
    std::int32_t defaultCertBlobLength = 0;
    std::u16string validSpecialChars{kDefaultValidSpecialChars}; // up to 99 units
    std::string adminKeyText;                                    // up to 255 bytes
    ByteBuffer defaultCertBlob;                                  // up to 2000 bytes; zero-filled when stored
    std::u16string defaultCertRegistryPath;                      // up to 259 units
    std::u16string defaultCertIssuer;                            // up to 499 units
    std::u16string defaultCertSerialNumber;                      // up to 99 units
    std::u16string defaultCertStoreName;                         // up to 99 units
    std::int32_t reserved4420 = 0;
    std::int32_t encryptionMethod = 0;
    std::int32_t alternateHash = 0;

    bool operator==(const PolicyBlock&) const = default;
};

// `block` is the last kPolicyBlockSize bytes of a file. E_FAIL when its size or trailer is wrong.
HRESULT parsePolicyBlock(std::span<const std::uint8_t> block, PolicyBlock& out);
// E_INVALIDARG when a text or the blob does not fit its area (with its NUL).
HRESULT serializePolicyBlock(const PolicyBlock& block, ByteBuffer& out);

// S_OK with the block; S_FALSE when the file carries none (shorter than a block, or no trailer); a failure
// code when the file cannot be read.
HRESULT readPolicyBlock(const std::string& executablePath, PolicyBlock& out);
// Replaces the block at the end of the file, or appends one when there is none. The file is rewritten
// through a temporary file in its folder and renamed into place, keeping its permissions.
HRESULT writePolicyBlock(const std::string& executablePath, const PolicyBlock& block);

// Which unlock methods encryption offers.
enum class EncryptionMethods { PasswordOnly, CertificateOnly, PasswordAndCertificates };

// The policy values the program holds for the session, with their defaults.
struct PolicyValues {
    bool reservedFlag = false;
    std::int32_t minPasswordLength = 8;
    std::int32_t maxPasswordLength = kMaxPasswordLength;
    std::int32_t minSpecialChars = 0;
    std::int32_t minUpperCaseChars = 0;
    std::int32_t minLowerCaseChars = 0;
    std::int32_t minDigits = 0;
    std::int32_t reserved24 = 0;
    std::int32_t maxIncorrectPasswordAttempts = 3;
    bool adminKeyEnabled = false;
    bool defaultCertEnabled = false;
    bool alternateHash = false;
    std::int32_t encryptionMethod = 0;
    std::u16string validSpecialChars{kDefaultValidSpecialChars};
    // The unwrapped administrator key: UTF-16LE text in a zero-filled 256-byte buffer.
    ferry::SecureBuffer adminKey = ferry::SecureBuffer(kAdminKeySize, 0);
    std::u16string defaultCertIssuer;
    std::u16string defaultCertSerialNumber;
    std::u16string defaultCertStoreName;
    std::u16string defaultCertRegistryPath;
    std::int32_t defaultCertBlobLength = 0;
    std::int32_t reserved4420 = 0;

    PasswordRules passwordRules() const;
    EncryptionMethods encryptionMethods() const;
    // The administrator key as text: the buffer's UTF-16 units up to the first NUL.
    ferry::SecureWString adminKeyText() const;
    // The administrator key as a workstation key for new files: the UTF-16LE bytes of adminKeyText()
    // when the key is enabled and they make an AES key (16, 24 or 32 bytes). Empty otherwise; an enabled
    // key that cannot be used is logged as a warning at the error level, so administrators see it.
    ferry::SecureBuffer adminWorkstationKey() const;
};

// Loads the policy of an executable (the running one when `executablePath` is empty) into `values`,
// which start from the defaults. Installs the default certificate's "Blob" under the user hive's key
// `defaultCertRegistryPath` when it is enabled, and unwraps the administrator key when it is enabled
// (the crypto module must be set up). Failures are silent: what could not be read keeps its default.
void loadPolicy(const std::string& executablePath, PolicyValues& values);

// The administrator key wrapped as the block stores it: AES-256-ECB under the key derived (KDF2) from the
// unwrapping key of the AdminKeyUnwrapKey setting, as Base64 text. The key text's UTF-16LE bytes must be
// a whole number of 16-byte blocks (8, 16, 24 ... characters) and the text must fit the 255-byte area.
HRESULT wrapAdminKey(std::u16string_view adminKeyText, std::string& adminKeyTextOut);
// The reverse, into a zero-filled 256-byte buffer.
HRESULT unwrapAdminKey(std::string_view adminKeyText, ferry::SecureBuffer& adminKeyOut);

} // namespace ferry::policy
