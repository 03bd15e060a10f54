/*
 * Sets up a process-wide test environment for the fuzz targets and builds the fixed keys and test
 * data they share. initialise runs once per process. It creates a scratch folder, preferably on
 * tmpfs, and points the registry and certificate-store folders there. It runs the crypto self test
 * and loads or makes the test identity. It then installs certificate stores that offer only that
 * identity and an event log that drops warnings. scratchDir, testIdentity and ScratchFile depend
 * on initialise having run, while the passwords, workstation key and pattern bytes are fixed and
 * need no setup.
 */
#include "fuzz_support.h"

#include "tlv/key_request.h"

#include "crypto/file_cipher.h"
#include "platform/event_log.h"
#include "platform/io_seam.h"
#include "platform/text.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ferry::fuzz {

namespace {

using ferry::platform::Certificate;
using ferry::platform::CertStore;
using ferry::platform::CertStoreLocation;

// Set by initialise; empty before, in which case removeScratch removes nothing.
fs::path g_scratch;
Certificate g_identity;

// Every path reports 512-byte sectors and a vfat file system, so block sizes never depend on the
// machine.
class DriveVolumes final : public ferry::platform::VolumeInfo {
public:
    bool sectorSize(const std::string&, std::uint32_t& bytesPerSector) const override {
        bytesPerSector = 512;
        return true;
    }
    bool fileSystemType(const std::string&, std::string& type) const override {
        type = "vfat";
        return true;
    }
};

// The personal store holds the test identity; the tool's recipient store offers it for wrapping. Every
// other store is empty, so nothing outside the process is read.
class TestCertStores final : public ferry::platform::ICertStoreProvider {
public:
    explicit TestCertStores(Certificate identity) : m_identity(std::move(identity)) {}
    // The list is cleared first, so a refused name leaves it empty. The identity is offered only
    // in the current user's "MY" store and the recipient store, and any other valid store opens
    // successfully with no certificates.
    HRESULT openStore(std::u16string_view storeName, CertStoreLocation location, CertStore& out) override {
        out.certificates.clear();
        if (!ferry::platform::isValidStoreName(storeName))
            return E_INVALIDARG;
        const bool user = location == CertStoreLocation::CurrentUser;
        if (user && (storeName == u"MY" || storeName == kRecipientStore))
            out.certificates.push_back(m_identity);
        return S_OK;
    }

private:
    Certificate m_identity;
};

// Warnings of the certificate handler about recipients it cannot find would go to syslog.
class DiscardedEvents final : public ferry::platform::IEventLog {
public:
    void reportWarning(std::u16string_view, std::uint16_t, std::uint32_t,
                       const std::vector<wstring16>&) override {}
};

// Registered with atexit by initialise; errors while removing are ignored. Exiting through fail
// does not run it, since abort skips atexit handlers.
void removeScratch() {
    std::error_code ec;
    if (!g_scratch.empty())
        fs::remove_all(g_scratch, ec);
}

fs::path makeScratch() {
    // tmpfs keeps the per-input file writes cheap.
    std::string base = "/dev/shm";
    // Falls back to the system temporary folder when /dev/shm cannot be written and searched.
    if (::access(base.c_str(), W_OK | X_OK) != 0)
        base = fs::temp_directory_path().string();
    std::string pattern = base + "/ferry-fuzz-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in the string itself, so pattern holds the created
    // folder's path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        fail("cannot create the scratch folder");
    return pattern;
}

// Lets unique_ptr free OpenSSL objects with their own free functions.
template <class T, void (*Free)(T*)> struct Freer {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // A failed or empty memory BIO gives an empty string.
    return n > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

// Aborting, not exiting, makes a fuzzer record the failure as a crash; stderr is flushed first so
// the message survives.
void fail(const char* what) {
    std::fprintf(stderr, "ferry fuzz: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void initialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_scratch = makeScratch();
        std::atexit(removeScratch);
        // Before anything reads the registry: an empty hive folder keeps the log off.
        fs::create_directories(g_scratch / "registry");
        // The variables set below name these folders, so every later registry and
        // certificate-store access stays inside the scratch folder.
        fs::create_directories(g_scratch / "certstores");
        ::setenv("FERRY_REGISTRY_DIR", (g_scratch / "registry").c_str(), 1);
        ::setenv("FERRY_CERTSTORE_DIR", (g_scratch / "certstores").c_str(), 1);
        if (setupTAMR() != S_OK)
            fail("the crypto module failed its self test");
        // An identity file named by FERRY_FUZZ_IDENTITY is used when it parses, so inputs wrapped
        // for it can be opened; otherwise a fresh identity is made for this process only.
        if (const char* pem = std::getenv("FERRY_FUZZ_IDENTITY"); pem != nullptr && *pem != '\0') {
            const ByteBuffer text = readWholeFile(pem);
            g_identity = identityFromPem(std::string(text.begin(), text.end()));
        }
        if (g_identity.empty())
            g_identity = makeIdentity().certificate;
        if (g_identity.empty())
            fail("cannot make a test identity");
        ferry::platform::setCertStoreProvider(std::make_shared<TestCertStores>(g_identity));
        ferry::platform::setEventLog(std::make_shared<DiscardedEvents>());
    });
}

const fs::path& scratchDir() {
    return g_scratch;
}

const ferry::platform::VolumeInfo& driveVolumes() {
    static const DriveVolumes volumes;
    return volumes;
}

// The path is fixed when the object is made, under the scratch folder, so initialise must have run
// before.
ScratchFile::ScratchFile(const std::string& name)
    : m_path(g_scratch / name), m_widePath(ferry::text::fromUtf8(m_path.string())) {}

// The file is removed when the object goes away; a file that was never written or is already gone
// is not an error.
ScratchFile::~ScratchFile() {
    std::error_code ec;
    fs::remove(m_path, ec);
}

void ScratchFile::write(std::span<const std::uint8_t> bytes) {
    // Each write replaces the whole file, which only the owner can read and write.
    const int fd = ferry::io::openFile(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("cannot open the scratch file");
    if (ferry::io::writeFull(fd, bytes.data(), bytes.size()) != 0)
        fail("cannot write the scratch file");
    ferry::io::closeFile(fd);
}

std::vector<ferry::SecureWString> knownPasswords() {
    // A plain one, and one with characters outside ASCII (they enter key derivation as UTF-16 units).
    return {ferry::SecureWString(u"correct horse battery"),
            ferry::SecureWString(u"P\u00e4ssw\u00f6rd-\u20ac9")};
}

// A fixed 32-byte key with key[i] = 0xA5 ^ (i * 7) kept to 8 bits: 0xA5, 0xA2, 0xAB, and so on.
// Being the same in every run, it matches what the corpus was wrapped with.
ferry::SecureBuffer knownWorkstationKey() {
    ferry::SecureBuffer key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
    return key;
}

namespace {

// An encoding failure aborts, so callers always get a usable request.
ferry::SecureBuffer encoded(const ferry::tlv::KeyRequest& keys) {
    ferry::SecureBuffer out;
    if (ferry::tlv::encodeKeyRequest(keys, out) != S_OK)
        fail("cannot encode a key request");
    return out;
}

} // namespace

ferry::SecureBuffer passwordRequest() {
    ferry::tlv::KeyRequest keys;
    keys.passwords = knownPasswords();
    return encoded(keys);
}

ferry::SecureBuffer workstationRequest() {
    ferry::tlv::KeyRequest keys;
    keys.workstationKeys.push_back(knownWorkstationKey());
    return encoded(keys);
}

ferry::SecureBuffer fullRequest() {
    ferry::tlv::KeyRequest keys;
    keys.passwords = knownPasswords();
    keys.workstationKeys.push_back(knownWorkstationKey());
    return encoded(keys);
}

// The certificate entry names the test identity by its serial number and the recipient store, so
// it finds the certificate that TestCertStores offers.
ferry::tlv::KeyRequest wrapKeys(bool passwords, bool certificate, bool workstationKey) {
    ferry::tlv::KeyRequest keys;
    if (passwords)
        keys.passwords = knownPasswords();
    if (certificate)
        keys.certificates.push_back({ferry::platform::serialNumberText(testIdentity().serialNumber()), u"",
                                     std::u16string(kRecipientStore), true});
    if (workstationKey)
        keys.workstationKeys.push_back(knownWorkstationKey());
    return keys;
}

ferry::SecureBuffer wrapRequest(bool passwords, bool certificate, bool workstationKey) {
    return encoded(wrapKeys(passwords, certificate, workstationKey));
}

Identity makeIdentity() {
    Identity out;
    // A small key keeps the RSA step of every certificate unwrap cheap; strength does not matter here.
    KeyPtr key(EVP_RSA_gen(1024));
    X509Ptr cert(X509_new());
    if (!key || !cert)
        return out;
    // Version value 2 marks an X.509 v3 certificate, needed for the key usage extension.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x01A0);
    // Valid from an hour before now for 3650 days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ferry fuzz"),
                               -1, -1, 0);
    // Self-signed: issuer and subject are the same name, and the extension context uses the
    // certificate as its own issuer.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* usage =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "keyEncipherment,dataEncipherment");
    if (usage == nullptr)
        return out;
    X509_add_ext(cert.get(), usage, -1);
    X509_EXTENSION_free(usage);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return out;
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The PEM text holds the certificate followed by the unencrypted private key, the form
    // identityFromPem reads back and main stores as identity.pem.
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return out;
    out.pem = bioText(bio.get());
    // The certificate is read back from the PEM, so a new identity and a stored one come out the
    // same way.
    out.certificate = identityFromPem(out.pem);
    return out;
}

Certificate identityFromPem(const std::string& pem) {
    // Two separate BIOs over the same text, so the certificate read and the key read each start at
    // its beginning.
    BioPtr certBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    BioPtr keyBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!certBio || !keyBio)
        return {};
    Certificate cert = Certificate::adopt(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr),
                                  EVP_PKEY_free);
    // An empty Certificate unless both parts parse and the key attaches to the certificate.
    if (cert.empty() || !key || !cert.attachPrivateKey(key))
        return {};
    return cert;
}

const Certificate& testIdentity() {
    return g_identity;
}

// A xorshift32 sequence seeded by a multiplicative hash, one low byte per step. Seed 0 starts from
// state 1, whose first step gives 270369, so the first byte is 0x21.
ByteBuffer patternBytes(std::size_t size, std::uint32_t seed) {
    ByteBuffer out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// A file that cannot be opened yields an empty buffer rather than an error.
ByteBuffer readWholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace ferry::fuzz
