// What every fuzz target, the corpus generator and the replay tests share: the process set-up (logging
// off, no real registry or certificate stores, the crypto module's self test), a scratch file to hand
// file readers their input, and the keys the targets know (passwords, a workstation key, a test identity
// for the certificate method).
#pragma once

#include "platform/cert_store.h"
#include "platform/types.h"
#include "platform/volume.h"
#include "tlv/key_request.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace ferry::fuzz {

// Once per process, before anything else: a private scratch folder; FERRY_REGISTRY_DIR and
// FERRY_CERTSTORE_DIR pointed at empty folders in it (so the log stays off and no real store is read);
// setupTAMR; the test identity (from the PEM file named by FERRY_FUZZ_IDENTITY, else a fresh one) in
// the personal store. Aborts when the crypto module refuses service.
void initialise();

// The private scratch folder of this process (removed at exit).
const std::filesystem::path& scratchDir();

// Volume facts of a plain removable drive: 512-byte sectors, "vfat".
const ferry::platform::VolumeInfo& driveVolumes();

// A file in the scratch folder that takes each input in turn. The name ends in ".xml", which the Mac
// reader requires.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& name);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Replaces the file's content with the bytes. Aborts when the file cannot be written.
    void write(std::span<const std::uint8_t> bytes);
    const std::filesystem::path& path() const { return m_path; }
    const std::u16string& widePath() const { return m_widePath; }

private:
    std::filesystem::path m_path;
    std::u16string m_widePath;
};

// The keys the targets try. Samples are encrypted for these.
std::vector<ferry::SecureWString> knownPasswords();
ferry::SecureBuffer knownWorkstationKey();

// The key requests built from them, as the workflows build them: 1000 { 1001 [ entries ] }.
ferry::SecureBuffer passwordRequest();
ferry::SecureBuffer workstationRequest();
// Passwords and the workstation key together.
ferry::SecureBuffer fullRequest();
// The request for wrapping a new file's key: the chosen methods, the certificate as a recipient of the
// store where the test identity is offered (kRecipientStore).
ferry::tlv::KeyRequest wrapKeys(bool passwords, bool certificate, bool workstationKey);
ferry::SecureBuffer wrapRequest(bool passwords, bool certificate, bool workstationKey);
inline constexpr std::u16string_view kRecipientStore = u"fuzz-recipients";

// Every tag of the key request and the success record.
inline constexpr std::int32_t kKnownTags[] = {
    ferry::tlv::kTagKeyRequest,       ferry::tlv::kTagMethodList,       ferry::tlv::kTagPasswordEntry,
    ferry::tlv::kTagCertificateEntry, ferry::tlv::kTagWorkstationEntry, ferry::tlv::kTagPasswordList,
    ferry::tlv::kTagCertificateList,  ferry::tlv::kTagWorkstationList,  ferry::tlv::kTagCertificate,
    ferry::tlv::kTagSerialNumber,     ferry::tlv::kTagCertificateName,  ferry::tlv::kTagStoreName,
    ferry::tlv::kTagStoreLocation,    ferry::tlv::kTagSuccess,          ferry::tlv::kTagSuccessKey};

// A certificate with its private key, and its PEM text (certificate then key).
struct Identity {
    ferry::platform::Certificate certificate;
    std::string pem;
};
// A fresh self-signed RSA certificate with a key-usage extension (made with OpenSSL's API).
Identity makeIdentity();
// The identity in the PEM text; an empty certificate when the text holds none with its key.
ferry::platform::Certificate identityFromPem(const std::string& pem);
// The identity this process uses (set by initialise).
const ferry::platform::Certificate& testIdentity();

// Deterministic filler bytes (plaintexts, padding of seeds).
ByteBuffer patternBytes(std::size_t size, std::uint32_t seed);

// Reads a whole file; empty when it cannot be read.
ByteBuffer readWholeFile(const std::filesystem::path& file);

// A program-logic failure found by a target: prints the message and aborts, so the fuzzer keeps the input.
[[noreturn]] void fail(const char* what);
inline void check(bool condition, const char* what) {
    if (!condition)
        fail(what);
}

} // namespace ferry::fuzz
