/*
 * Reads, writes and interprets the fixed-size policy block stored at the end of an executable
 * file, whose last bytes are a trailer that marks it. parsePolicyBlock and serializePolicyBlock
 * convert between the byte layout and PolicyBlock. That layout holds little-endian 32-bit
 * integers, NUL-terminated UTF-16LE text areas, a narrow text area and a raw certificate area.
 * readPolicyBlock and writePolicyBlock move the block in and out of the file. loadPolicy turns the
 * block into PolicyValues, installing the default certificate in the registry and unwrapping the
 * administrator key with an AES key derived from a registry setting or a built-in value.
 */
#include "policy/policy_block.h"

#include "log/kvrslog.h"

#include "crypto/rsutil.h"
#include "crypto/key_derivation.h"
#include "platform/file_io.h"
#include "platform/io_seam.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace ferry::policy {
namespace {

// Field offsets and area sizes.
constexpr std::size_t kValidSpecialChars = 44, kValidSpecialCharsSize = 200;
// Narrow text, NUL-terminated unless it fills all 256 bytes; serialization keeps at most 255 bytes
// so a NUL always follows.
constexpr std::size_t kAdminKeyText = 244, kAdminKeyTextSize = 256;
constexpr std::size_t kDefaultCertBlob = 500;
constexpr std::size_t kRegistryPath = 2500, kRegistryPathSize = 520;
constexpr std::size_t kIssuer = 3020, kIssuerSize = 1000;
constexpr std::size_t kSerial = 4020, kSerialSize = 200;
constexpr std::size_t kStoreName = 4220, kStoreNameSize = 200;
constexpr std::size_t kReserved4420 = 4420, kEncryptionMethod = 4424, kAlternateHash = 4428;
constexpr int kAdminKeyHashChoice = 0; // KDF2
// Caps the wrapping-key source from the setting, both as binary and as hex (64 digits).
constexpr std::size_t kMaxUnwrapKeyBytes = 32;

std::int32_t readI32(std::span<const std::uint8_t> b, std::size_t off) {
    // The top byte is widened to uint32 before its 24-bit shift; a byte promoted to int would
    // overflow for values of 0x80 and above. Bytes 01 00 00 80 read as 0x80000001, which is
    // INT32_MIN + 1.
    const std::uint32_t v =
        b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (std::uint32_t{b[off + 3]} << 24);
    return static_cast<std::int32_t>(v);
}

void writeI32(ByteBuffer& b, std::size_t off, std::int32_t value) {
    // Stores the two's-complement bits least significant byte first, the inverse of readI32.
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The UTF-16LE text of an area: up to its first NUL, or the whole area.
std::u16string readText16(std::span<const std::uint8_t> b, std::size_t off, std::size_t size) {
    std::u16string s;
    // Reads whole code units only; an odd last byte of an area is ignored.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto c = static_cast<char16_t>(b[off + i] | (b[off + i + 1] << 8));
        if (c == 0)
            break;
        s.push_back(c);
    }
    return s;
}

bool writeText16(ByteBuffer& b, std::size_t off, std::size_t size, std::u16string_view s) {
    // The text plus a NUL must fit, so a 200-byte area takes at most 99 characters. Embedded NULs
    // are refused because readText16 would stop at them. The terminator itself is not written; the
    // caller's buffer is already zero-filled.
    if ((s.size() + 1) * 2 > size || s.find(u'\0') != std::u16string_view::npos)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        b[off + 2 * i] = static_cast<std::uint8_t>(s[i] & 0xFF);
        b[off + 2 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
    }
    return true;
}

bool decodeHex(std::u16string_view hex, ferry::SecureBuffer& out) {
    out.clear();
    // Accepts 2 to 64 digits, giving 1 to kMaxUnwrapKeyBytes bytes, two digits per byte with the
    // first as the high nibble.
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > kMaxUnwrapKeyBytes)
        return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = ferry::text::hexDigitValue(hex[i]), lo = ferry::text::hexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

// The bytes the administrator key's wrapping key is derived from: the AdminKeyUnwrapKey setting, or
// the built-in value when the setting is absent. False when the setting is there but unusable.
bool adminUnwrapSource(ferry::SecureBuffer& source) {
    using namespace ferry::platform;
    RegKey key;
    RegValue v;
    // If either the key or the value is missing, the built-in hex value is used. A value that is
    // present but unusable makes the call fail rather than fall back.
    if (RegKey::open(RegHive::LocalMachine, kPolicySettingsKey, RegAccessRead, key) != S_OK ||
        key.queryValue(kAdminKeyUnwrapKeyValue, v) != S_OK)
        return decodeHex(kDefaultAdminKeyUnwrapKey, source);
    // A binary setting is used as raw bytes (1 to 32), and its registry copy is wiped after
    // copying. Any other type is reread as a string of hex digits.
    if (v.type == RegBinary) {
        if (v.data.empty() || v.data.size() > kMaxUnwrapKeyBytes)
            return false;
        source.assign(v.data.begin(), v.data.end());
        ferry::secureWipe(v.data.data(), v.data.size());
        return true;
    }
    std::u16string hex;
    const bool ok = key.queryString(kAdminKeyUnwrapKeyValue, hex) == S_OK && decodeHex(hex, source);
    // Wiped whether or not decoding succeeded.
    ferry::secureWipe(hex.data(), hex.size() * sizeof(char16_t));
    return ok;
}

HRESULT adminWrappingKey(ferry::SecureBuffer& key) {
    ferry::SecureBuffer source;
    // Without a usable source no derivation is attempted, and both wrapAdminKey and unwrapAdminKey
    // get E_FAIL.
    if (!adminUnwrapSource(source))
        return E_FAIL;
    key.assign(32, 0);
    return ferry::crypto::deriveKey(source, key, kAdminKeyHashChoice);
}

// Registry failures are ignored, as the session goes on without the certificate.
void installDefaultCertificate(const PolicyBlock& b) {
    using namespace ferry::platform;
    RegKey key;
    // Creates the key only when opening it fails; if both fail, nothing is stored.
    if (RegKey::open(RegHive::CurrentUser, b.defaultCertRegistryPath, RegAccessReadWrite, key) != S_OK &&
        RegKey::create(RegHive::CurrentUser, b.defaultCertRegistryPath, RegAccessReadWrite, key) != S_OK)
        return;
    ByteBuffer blob = b.defaultCertBlob;
    // The stored value always has the full area size: a shorter blob is zero-padded and a longer
    // one cut.
    blob.resize(kDefaultCertBlobSize, 0);
    key.setValue(u"Blob", RegValue::binary(blob));
}

} // namespace

HRESULT parsePolicyBlock(std::span<const std::uint8_t> b, PolicyBlock& out) {
    // Only an exact-size buffer whose bytes at kPolicyFieldsSize match kPolicyTrailer is accepted.
    if (b.size() != kPolicyBlockSize ||
        std::memcmp(b.data() + kPolicyFieldsSize, kPolicyTrailer.data(), kPolicyTrailer.size()) != 0)
        return E_FAIL;
    try {
        // Filled in a local and moved into out at the end, so out stays unchanged on any failure.
        PolicyBlock p;
        p.reserved0 = readI32(b, 0);
        p.minPasswordLength = readI32(b, 4);
        p.minSpecialChars = readI32(b, 8);
        p.minUpperCaseChars = readI32(b, 12);
        p.minLowerCaseChars = readI32(b, 16);
        p.minDigits = readI32(b, 20);
        p.reserved24 = readI32(b, 24);
        p.maxIncorrectPasswordAttempts = readI32(b, 28);
        p.adminKeyEnabled = readI32(b, 32);
        p.defaultCertEnabled = readI32(b, 36);
        p.defaultCertBlobLength = readI32(b, 40);
        p.validSpecialChars = readText16(b, kValidSpecialChars, kValidSpecialCharsSize);
        const auto* text = reinterpret_cast<const char*>(b.data() + kAdminKeyText);
        // strnlen bounds the scan to the area, so a full area without a NUL yields all 256 bytes.
        p.adminKeyText.assign(text, ::strnlen(text, kAdminKeyTextSize));
        // The whole certificate area is copied, regardless of defaultCertBlobLength.
        p.defaultCertBlob.assign(b.begin() + kDefaultCertBlob,
                                 b.begin() + kDefaultCertBlob + kDefaultCertBlobSize);
        p.defaultCertRegistryPath = readText16(b, kRegistryPath, kRegistryPathSize);
        p.defaultCertIssuer = readText16(b, kIssuer, kIssuerSize);
        p.defaultCertSerialNumber = readText16(b, kSerial, kSerialSize);
        p.defaultCertStoreName = readText16(b, kStoreName, kStoreNameSize);
        p.reserved4420 = readI32(b, kReserved4420);
        p.encryptionMethod = readI32(b, kEncryptionMethod);
        p.alternateHash = readI32(b, kAlternateHash);
        out = std::move(p);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT serializePolicyBlock(const PolicyBlock& p, ByteBuffer& out) {
    try {
        // Starting from zeros is what terminates each text area and pads the unused bytes.
        ByteBuffer b(kPolicyBlockSize, 0);
        writeI32(b, 0, p.reserved0);
        writeI32(b, 4, p.minPasswordLength);
        writeI32(b, 8, p.minSpecialChars);
        writeI32(b, 12, p.minUpperCaseChars);
        writeI32(b, 16, p.minLowerCaseChars);
        writeI32(b, 20, p.minDigits);
        writeI32(b, 24, p.reserved24);
        writeI32(b, 28, p.maxIncorrectPasswordAttempts);
        writeI32(b, 32, p.adminKeyEnabled);
        writeI32(b, 36, p.defaultCertEnabled);
        writeI32(b, 40, p.defaultCertBlobLength);
        // Every limit is checked before any variable-length field is copied, and out is untouched
        // on failure. The admin text needs a spare byte for its NUL; the certificate blob may fill
        // its area.
        if (!writeText16(b, kValidSpecialChars, kValidSpecialCharsSize, p.validSpecialChars) ||
            p.adminKeyText.size() >= kAdminKeyTextSize || p.adminKeyText.find('\0') != std::string::npos ||
            p.defaultCertBlob.size() > kDefaultCertBlobSize ||
            !writeText16(b, kRegistryPath, kRegistryPathSize, p.defaultCertRegistryPath) ||
            !writeText16(b, kIssuer, kIssuerSize, p.defaultCertIssuer) ||
            !writeText16(b, kSerial, kSerialSize, p.defaultCertSerialNumber) ||
            !writeText16(b, kStoreName, kStoreNameSize, p.defaultCertStoreName))
            return E_INVALIDARG;
        std::memcpy(b.data() + kAdminKeyText, p.adminKeyText.data(), p.adminKeyText.size());
        std::copy(p.defaultCertBlob.begin(), p.defaultCertBlob.end(), b.begin() + kDefaultCertBlob);
        writeI32(b, kReserved4420, p.reserved4420);
        writeI32(b, kEncryptionMethod, p.encryptionMethod);
        writeI32(b, kAlternateHash, p.alternateHash);
        std::memcpy(b.data() + kPolicyFieldsSize, kPolicyTrailer.data(), kPolicyTrailer.size());
        out = std::move(b);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// An error HRESULT means the file couldn't be opened or examined, and E_FAIL that it is not a
// regular file. S_FALSE means no usable block: the file is shorter than a block, the read is
// short, or the last kPolicyBlockSize bytes don't parse.
HRESULT readPolicyBlock(const std::string& executablePath, PolicyBlock& out) {
    ferry::platform::UniqueFd fd(ferry::platform::openReadOnly(executablePath.c_str()));
    if (!fd.valid())
        return HRESULT_FROM_ERRNO(errno);
    ferry::platform::FileStatus st;
    if (!ferry::platform::statusOf(fd.get(), st))
        return HRESULT_FROM_ERRNO(errno);
    if (st.kind != ferry::platform::FileKind::Regular)
        return E_FAIL;
    if (st.size < kPolicyBlockSize)
        return S_FALSE;
    std::uint8_t block[kPolicyBlockSize];
    // The block is the last kPolicyBlockSize bytes of the file.
    if (!ferry::platform::preadAll(fd.get(), block, sizeof block, st.size - kPolicyBlockSize))
        return S_FALSE;
    return parsePolicyBlock(block, out) == S_OK ? S_OK : S_FALSE;
}

HRESULT writePolicyBlock(const std::string& executablePath, const PolicyBlock& block) {
    ByteBuffer bytes;
    // Serializing first makes invalid values fail before the file is touched.
    HRESULT hr = serializePolicyBlock(block, bytes);
    if (hr != S_OK)
        return hr;

    // Work on the file itself when given a link to it.
    std::error_code ec;
    const std::filesystem::path real =
        std::filesystem::canonical(ferry::platform::pathFromText(executablePath), ec);
    // A path that can't be resolved fails here with the error canonical reported.
    if (ec)
        return HRESULT_FROM_ERRNO(ec.value());
    const std::string path = ferry::platform::pathText(real);
    ferry::platform::UniqueFd in(ferry::platform::openReadOnly(path.c_str()));
    ferry::platform::FileStatus st;
    if (!in.valid() || !ferry::platform::statusOf(in.get(), st))
        return HRESULT_FROM_ERRNO(errno);
    if (st.kind != ferry::platform::FileKind::Regular)
        return E_FAIL;

    // Keep everything before an existing block.
    std::uint64_t keep = st.size;
    // Only the trailer bytes are compared; when they match, the last kPolicyBlockSize bytes are
    // dropped. Writing twice therefore replaces the block instead of stacking a second one.
    if (st.size >= kPolicyBlockSize) {
        char trailer[kPolicyTrailer.size()];
        if (!ferry::platform::preadAll(in.get(), trailer, sizeof trailer, st.size - sizeof trailer))
            return HRESULT_FROM_ERRNO(errno);
        if (std::string_view(trailer, sizeof trailer) == kPolicyTrailer)
            keep = st.size - kPolicyBlockSize;
    }
    // The replacement keeps the original's permissions, owner and group. Its writer copies the
    // kept prefix from the still-open original, then appends the new block.
    return ferry::platform::replaceFileAtomically(
        path, st.permissions,
        [&](ferry::platform::FileHandle out) {
            std::vector<std::uint8_t> buf(1 << 20);
            // Reads up to 1 MiB at a time at explicit offsets, so the read position of `in`
            // doesn't matter. Any failed read or write makes the writer return false.
            for (std::uint64_t done = 0; done < keep;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(keep - done, buf.size()));
                if (!ferry::platform::preadAll(in.get(), buf.data(), n, done) ||
                    ferry::io::writeFull(out, buf.data(), n) != 0)
                    return false;
                done += n;
            }
            return ferry::io::writeFull(out, bytes.data(), bytes.size()) == 0;
        },
        st.ownerId, st.groupId);
}

// maxLength comes from maxPasswordLength, which loadPolicy does not set from the block, so it
// keeps its PolicyValues default.
PasswordRules PolicyValues::passwordRules() const {
    PasswordRules r;
    r.minLength = minPasswordLength;
    r.maxLength = maxPasswordLength;
    r.minUpperCase = minUpperCaseChars;
    r.minLowerCase = minLowerCaseChars;
    r.minDigits = minDigits;
    r.minSpecial = minSpecialChars;
    r.validSpecialChars = validSpecialChars;
    return r;
}

EncryptionMethods PolicyValues::encryptionMethods() const {
    // 0 and 1 both mean password only and 2 means certificate only; any other value, negative ones
    // included, gives both.
    if (encryptionMethod == 0 || encryptionMethod == 1)
        return EncryptionMethods::PasswordOnly;
    if (encryptionMethod == 2)
        return EncryptionMethods::CertificateOnly;
    return EncryptionMethods::PasswordAndCertificates;
}

ferry::SecureWString PolicyValues::adminKeyText() const {
    ferry::SecureWString text;
    // Reads adminKey as UTF-16LE up to the first zero code unit; an odd final byte is ignored.
    for (std::size_t i = 0; i + 1 < adminKey.size(); i += 2) {
        const auto c = static_cast<char16_t>(adminKey[i] | (adminKey[i + 1] << 8));
        if (c == 0)
            break;
        text.push_back(c);
    }
    return text;
}

ferry::SecureBuffer PolicyValues::adminWorkstationKey() const {
    ferry::SecureBuffer key;
    if (!adminKeyEnabled)
        return key;
    // The key is the bytes of adminKey before its first zero code unit, re-encoded little-endian.
    // Because unwrapAdminKey zero-pads to kAdminKeySize, a shorter key ends at the padding. A zero
    // pair at an even offset inside the key also shortens it, and the size check below then
    // rejects it unless 16, 24 or 32 bytes remain.
    const ferry::SecureWString text = adminKeyText();
    for (char16_t c : text) {
        key.push_back(static_cast<std::uint8_t>(c & 0xFF));
        key.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
        KVLOG(KVRSLOG::TRACE_ERROR, L"PolicyValues::adminWorkstationKey",
              L"Warning: the administrator key of the policy is enabled but is not a usable key (%u bytes); "
              L"new files are encrypted without it",
              static_cast<unsigned>(key.size()));
        key.clear();
    }
    return key;
}

HRESULT wrapAdminKey(std::u16string_view adminKeyText, std::string& adminKeyTextOut) {
    try {
        ferry::SecureBuffer plain;
        // The plain bytes must be a whole number of 16-byte blocks (16, 32, ...), up to
        // kAdminKeySize.
        if (wstrToBuf(adminKeyText, plain) != S_OK || plain.empty() || plain.size() % 16 != 0 ||
            plain.size() > kAdminKeySize)
            return E_INVALIDARG;
        ferry::SecureBuffer key;
        HRESULT hr = adminWrappingKey(key);
        if (hr != S_OK)
            return hr;
        ByteBuffer wrapped;
        hr = ferry::crypto::aesEcbEncrypt(key, plain, wrapped);
        if (hr != S_OK)
            return hr;
        ByteBuffer text;
        if (base64EncodeBuffer(wrapped, text) != S_OK)
            return E_FAIL;
        // The base64 text must leave room for a NUL in the 256-byte area, the same limit
        // serializePolicyBlock enforces.
        if (text.size() >= kAdminKeyTextSize)
            return E_INVALIDARG;
        adminKeyTextOut.assign(text.begin(), text.end());
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT unwrapAdminKey(std::string_view adminKeyText, ferry::SecureBuffer& adminKeyOut) {
    try {
        // Sized to kAdminKeySize zero bytes first, so adminKeyOut has that size on every return; a
        // decoding or wrapping-key failure leaves it all zero.
        adminKeyOut.assign(kAdminKeySize, 0);
        ByteBuffer wrapped;
        if (base64DecodeBuffer(
                std::span(reinterpret_cast<const std::uint8_t*>(adminKeyText.data()), adminKeyText.size()),
                wrapped) != S_OK)
            return E_FAIL;
        ferry::SecureBuffer key;
        HRESULT hr = adminWrappingKey(key);
        if (hr != S_OK)
            return hr;
        ferry::SecureBuffer plain;
        // The decryption code is returned only after copying, and a plain result shorter than the
        // buffer leaves the rest zero.
        hr = ferry::crypto::aesEcbDecrypt(key, wrapped, plain);
        // Whatever the decryption produced, never more than the buffer holds.
        std::copy_n(plain.begin(), std::min(plain.size(), kAdminKeySize), adminKeyOut.begin());
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

void loadPolicy(const std::string& executablePath, PolicyValues& values) {
    try {
        // Resetting first means every early return leaves all defaults.
        values = PolicyValues{};
        const std::string path =
            executablePath.empty() ? ferry::platform::systemInfo().executablePath() : executablePath;
        PolicyBlock b;
        if (path.empty() || readPolicyBlock(path, b) != S_OK)
            return;
        // Flags become true for nonzero (reserved0, alternateHash) or positive (adminKeyEnabled,
        // defaultCertEnabled) values.
        values.reservedFlag = b.reserved0 != 0;
        values.minPasswordLength = b.minPasswordLength;
        values.minSpecialChars = b.minSpecialChars;
        values.minUpperCaseChars = b.minUpperCaseChars;
        values.minLowerCaseChars = b.minLowerCaseChars;
        values.minDigits = b.minDigits;
        values.validSpecialChars = b.validSpecialChars;
        values.reserved24 = b.reserved24;
        values.adminKeyEnabled = b.adminKeyEnabled > 0; // a negative value counts as 0
        values.defaultCertEnabled = b.defaultCertEnabled > 0;
        values.encryptionMethod = b.encryptionMethod;
        values.alternateHash = b.alternateHash != 0;
        // Certificate fields are copied only when enabled, and each such load also writes the blob
        // into the current user's registry.
        if (values.defaultCertEnabled) {
            values.reserved4420 = b.reserved4420;
            values.defaultCertIssuer = b.defaultCertIssuer;
            values.defaultCertSerialNumber = b.defaultCertSerialNumber;
            values.defaultCertStoreName = b.defaultCertStoreName;
            values.defaultCertRegistryPath = b.defaultCertRegistryPath;
            values.defaultCertBlobLength = b.defaultCertBlobLength;
            installDefaultCertificate(b);
        }
        // The unwrap result is ignored. When the text can't be decoded or no wrapping key is
        // available, adminKey stays all zero, whose text is empty, so adminWorkstationKey logs and
        // returns no key.
        if (values.adminKeyEnabled && !b.adminKeyText.empty())
            unwrapAdminKey(b.adminKeyText, values.adminKey);
        values.maxIncorrectPasswordAttempts = b.maxIncorrectPasswordAttempts;
    } catch (...) {
        // Out of memory while copying: what was set stays, the rest keeps its defaults.
    }
}

} // namespace ferry::policy
