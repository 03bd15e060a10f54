/*
 * Reads certificates from three places (the registry layer, the system store and a folder of PEM
 * files) and builds and opens PKCS#7 enveloped messages with OpenSSL. openStore checks the store
 * name, loads the OpenSSL providers, then appends certificates from each source in that order.
 * decryptEnvelopedMessage tries every certificate that has a private key, in store order; openWith
 * picks the matching recipient entry and, for RC4, unwraps the key with RSA itself. Every entry
 * point that fetches a cipher calls loadProviders first. The provider in use is one process-wide
 * slot, reached through current().
 */
#include "platform/cert_store.h"

#include "platform/registry.h"
#include "platform/text.h"

#include "cert_store_system.h"
#include "process_wide.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace ferry::platform {

namespace {

namespace fs = std::filesystem;

// RC4 lives in OpenSSL's legacy provider. Loading a provider explicitly stops the default one from being
// loaded implicitly, so both are loaded, once per process.
// They are unloaded at exit, before OpenSSL's own clean-up, which otherwise keeps their caches alive.
OSSL_PROVIDER* g_legacyProvider = nullptr;
OSSL_PROVIDER* g_defaultProvider = nullptr;

// Runs its body once per process, however many threads call it. The legacy provider must be loaded
// before RC4 can be fetched.
void loadProviders() {
    static std::once_flag once;
    std::call_once(once, [] {
        detail::useProvidersBesideLibrary();
        g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        // Registered inside the once block, so there is only one exit handler. The null checks
        // cover a provider that failed to load.
        std::atexit([] {
            if (g_legacyProvider != nullptr)
                OSSL_PROVIDER_unload(g_legacyProvider);
            if (g_defaultProvider != nullptr)
                OSSL_PROVIDER_unload(g_defaultProvider);
        });
    });
}

// Deleters so the unique_ptr and shared_ptr holders below release each OpenSSL object with its
// matching free function.
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free_all(p); }
};
struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct X509StackFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;

// Keys in store files are not protected by a pass phrase; never prompt on a terminal for one.
int noPassphrase(char*, int, int, void*) {
    // A negative result makes the PEM reader fail on an encrypted key instead of asking for a pass
    // phrase.
    return -1;
}

// Files larger than this are not certificate files.
constexpr std::uintmax_t kMaxStoreFileSize = 1u << 20;
// Property id of the certificate's encoding in a serialized store element.
constexpr std::uint32_t kCertificatePropertyId = 32;
// RC4 accepts keys of 1 to 256 bytes.
constexpr std::size_t kMaxRc4KeyLength = 256;

// The slot is heap-allocated and never deleted, so it stays usable while other statics are
// destroyed at exit. Its fallback returns the same single SystemCertStoreProvider each time.
detail::ProcessWide<ICertStoreProvider>& current() {
    static auto* c = new detail::ProcessWide<ICertStoreProvider>([]() -> std::shared_ptr<ICertStoreProvider> {
        static const auto system = std::make_shared<SystemCertStoreProvider>();
        return system;
    });
    return *c;
}

// Little-endian: the bytes 20 00 00 00 give 32.
std::uint32_t readLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Only ASCII letters change; every other unit, including bytes from 0x80 up, is compared exactly.
char16_t asciiUpper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiUpper(static_cast<unsigned char>(x)) == asciiUpper(static_cast<unsigned char>(y));
           });
}

// The store's folder: the entry of the root whose name equals the store name, or else equals it when
// case is ignored (store names are not case-sensitive).
fs::path storeFolder(const fs::path& root, const std::string& name) {
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec))
        return {};
    // An exact match wins before any scan.
    if (fs::is_directory(root / name, ec))
        return root / name;
    std::vector<fs::path> matches;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (equalsIgnoreCase(it->path().filename().string(), name) && it->is_directory(ec))
            matches.push_back(it->path());
    }
    if (matches.empty())
        return {};
    // Sorting makes the choice the same on every run when several entries differ only in case:
    // "MY" sorts before "My" because 'Y' (0x59) is below 'y' (0x79).
    std::sort(matches.begin(), matches.end());
    return matches.front();
}

bool readSmallFile(const fs::path& file, std::string& content) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    // The size is checked before anything is read, so a large file is never loaded.
    if (ec || size > kMaxStoreFileSize)
        return false;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    content.assign(static_cast<std::size_t>(size), '\0');
    in.read(content.data(), static_cast<std::streamsize>(size));
    // gcount trims the buffer if the file shrank after its size was taken; a file that grew is
    // read only up to the old size.
    content.resize(static_cast<std::size_t>(in.gcount()));
    return true;
}

// Certificates of one PEM file, each with the private key of the file that matches it.
void readPemFile(const fs::path& file, std::vector<Certificate>& out) {
    std::string content;
    if (!readSmallFile(file, content) || content.empty())
        return;
    // Caps the work on one file at 64 certificates and 64 key attempts.
    constexpr int kMaxObjectsPerFile = 64;
    std::vector<Certificate> certs;
    {
        BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        for (int i = 0; bio && i < kMaxObjectsPerFile; ++i) {
            X509* cert = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr);
            if (cert == nullptr)
                break;
            certs.push_back(Certificate::adopt(cert));
        }
    }
    if (!certs.empty()) {
        // Keys are read in a second pass over a fresh BIO, because the certificate pass consumed
        // the first.
        BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        for (int i = 0; bio && i < kMaxObjectsPerFile; ++i) {
            EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
            if (raw == nullptr) {
                // A protected or damaged key is skipped; the end of the file ends the search.
                const unsigned long err = ERR_peek_last_error();
                if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(bio.get()))
                    break;
                ERR_clear_error();
                continue;
            }
            std::shared_ptr<EVP_PKEY> key(raw, PkeyFree());
            // Each key goes to the first certificate that has no key yet and that it actually
            // pairs with. attachPrivateKey checks the pair, so a key matching no certificate is
            // dropped.
            for (Certificate& cert : certs) {
                if (!cert.hasPrivateKey() && cert.attachPrivateKey(key))
                    break;
            }
        }
    }
    // Clears errors left by reaching the end of the data, so later OpenSSL callers do not see
    // them.
    ERR_clear_error();
    for (Certificate& cert : certs)
        out.push_back(std::move(cert));
}

void readPemFolder(const fs::path& folder, std::vector<Certificate>& out) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if ((equalsIgnoreCase(ext, ".pem") || equalsIgnoreCase(ext, ".crt")) && it->is_regular_file(ec))
            files.push_back(it->path());
    }
    // Files are read in sorted path order, so certificates come out in a stable order.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files)
        readPemFile(file, out);
}

// The RC4 key of a message: the transported key, followed by the salt when the algorithm's parameters
// carry one as an octet string (an absent, NULL or empty parameter means no salt).
bool rc4Key(const X509_ALGOR* alg, std::span<const std::uint8_t> transported, SecureBuffer& key) {
    // Example: a 5-byte transported key plus an 11-byte octet-string salt gives a 16-byte key. An
    // empty transported key, a total above 256 bytes or any other parameter type is rejected.
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    std::span<const std::uint8_t> salt;
    if (ptype == V_ASN1_OCTET_STRING) {
        const auto* os = static_cast<const ASN1_OCTET_STRING*>(pval);
        salt = {ASN1_STRING_get0_data(os), static_cast<std::size_t>(ASN1_STRING_length(os))};
    } else if (ptype != V_ASN1_UNDEF && ptype != V_ASN1_NULL) {
        return false;
    }
    if (transported.empty() || transported.size() + salt.size() > kMaxRc4KeyLength)
        return false;
    key.assign(transported.begin(), transported.end());
    key.insert(key.end(), salt.begin(), salt.end());
    return true;
}

bool rc4Decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, SecureBuffer& out) {
    // Fetching RC4 needs the legacy provider, which the public entry points load before they get
    // here.
    std::unique_ptr<EVP_CIPHER, CipherFree> rc4(EVP_CIPHER_fetch(nullptr, "RC4", nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!rc4 || !ctx || data.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    // The key length is set between the two inits: the cipher starts with its default length, and
    // keys here can be 1 to 256 bytes.
    if (EVP_DecryptInit_ex2(ctx.get(), rc4.get(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
        EVP_DecryptInit_ex2(ctx.get(), nullptr, key.data(), nullptr, nullptr) != 1)
        return false;
    // RC4 is a stream cipher, so len + fin equals the input size; the 16 extra bytes are only
    // slack.
    out.assign(data.size() + 16, 0);
    int len = 0;
    int fin = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1)
        return false;
    out.resize(static_cast<std::size_t>(len + fin));
    return true;
}

// The content-encryption key of one recipient, unwrapped with its RSA private key.
bool unwrapRecipientKey(EVP_PKEY* pkey, const ASN1_OCTET_STRING* encKey, SecureBuffer& key) {
    // Only RSA keys with PKCS#1 v1.5 padding are handled.
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA || encKey == nullptr)
        return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return false;
    const unsigned char* in = ASN1_STRING_get0_data(encKey);
    const std::size_t inLen = static_cast<std::size_t>(ASN1_STRING_length(encKey));
    std::size_t outLen = 0;
    // The first call only reports the output size; the second one decrypts into a buffer of that
    // size.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, inLen) != 1)
        return false;
    key.assign(outLen, 0);
    if (EVP_PKEY_decrypt(ctx.get(), key.data(), &outLen, in, inLen) != 1)
        return false;
    key.resize(outLen);
    return true;
}

// A recipient is matched by issuer name and serial number together.
bool isRecipient(const PKCS7_RECIP_INFO* ri, X509* cert) {
    return ri != nullptr && ri->issuer_and_serial != nullptr &&
           X509_NAME_cmp(ri->issuer_and_serial->issuer, X509_get_issuer_name(cert)) == 0 &&
           ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, X509_get0_serialNumber(cert)) == 0;
}

// Opens the message with one certificate and its key: only the first recipient entry naming the
// certificate is tried, so a message crowded with copies of one entry costs one private-key operation.
// Ciphers other than RC4 go through OpenSSL's own enveloped-data decoder.
bool openWith(PKCS7* p7, const Certificate& cert, SecureBuffer& content) {
    // Precondition: p7 is an enveloped message with d.enveloped non-null, which
    // decryptEnvelopedMessage checks.
    PKCS7_ENVELOPE* env = p7->d.enveloped;
    PKCS7_ENC_CONTENT* enc = env->enc_data;
    if (enc == nullptr || enc->algorithm == nullptr || enc->enc_data == nullptr)
        return false;
    PKCS7_RECIP_INFO* ri = nullptr;
    for (int i = 0; ri == nullptr && i < sk_PKCS7_RECIP_INFO_num(env->recipientinfo); ++i) {
        if (isRecipient(sk_PKCS7_RECIP_INFO_value(env->recipientinfo, i), cert.x509()))
            ri = sk_PKCS7_RECIP_INFO_value(env->recipientinfo, i);
    }
    if (ri == nullptr)
        return false;
    // For ciphers other than RC4, OpenSSL decrypts into a memory BIO. Its bytes are cleansed once
    // they are copied, before the BIO is freed.
    if (OBJ_obj2nid(enc->algorithm->algorithm) != NID_rc4) {
        BioPtr out(BIO_new(BIO_s_mem()));
        if (!out || PKCS7_decrypt(p7, cert.privateKey(), cert.x509(), out.get(), PKCS7_BINARY) != 1)
            return false;
        BUF_MEM* mem = nullptr;
        BIO_get_mem_ptr(out.get(), &mem);
        content.assign(mem->data, mem->data + mem->length);
        OPENSSL_cleanse(mem->data, mem->length);
        return true;
    }
    // Both the transported key and the derived RC4 key live in wiping buffers.
    SecureBuffer transported;
    SecureBuffer key;
    if (!unwrapRecipientKey(cert.privateKey(), ri->enc_key, transported) ||
        !rc4Key(enc->algorithm, transported, key))
        return false;
    const std::span<const std::uint8_t> data(ASN1_STRING_get0_data(enc->enc_data),
                                             static_cast<std::size_t>(ASN1_STRING_length(enc->enc_data)));
    return rc4Decrypt(key, data, content);
}

// Certificates installed in the registry layer's system-certificate keys of the location's hive: one
// subkey per certificate (named after its thumbprint) with the serialized store element in "Blob".
void readRegistryStore(std::u16string_view storeName, CertStoreLocation location,
                       std::vector<Certificate>& out) {
    // CurrentUser reads the user hive; every other location reads the machine hive.
    const RegHive hive =
        location == CertStoreLocation::CurrentUser ? RegHive::CurrentUser : RegHive::LocalMachine;
    std::u16string path = u"SOFTWARE\\Microsoft\\SystemCertificates\\";
    path += storeName;
    path += u"\\Certificates";
    const std::shared_ptr<Registry> reg = registry();
    std::vector<std::u16string> names;
    // No registry, or a failed enumeration, means this source adds nothing; it is not an error.
    if (!reg || reg->enumSubKeys(hive, path, names) != S_OK)
        return;
    for (const std::u16string& name : names) {
        RegValue blob;
        ByteBuffer der;
        // An entry is skipped unless "Blob" is binary, holds a certificate property and parses to
        // a certificate.
        if (reg->queryValue(hive, path + u"\\" + name, u"Blob", blob) != S_OK || blob.type != RegBinary ||
            !certificateFromSerializedElement(blob.data, der))
            continue;
        if (Certificate cert = Certificate::fromDer(der); !cert.empty())
            out.push_back(std::move(cert));
    }
}

} // namespace

// --- Certificate ----------------------------------------------------------------------------------------

Certificate Certificate::adopt(X509* cert) {
    // Takes ownership of cert. A null pointer gives an empty Certificate.
    Certificate c;
    if (cert != nullptr)
        c.m_cert.reset(cert, X509Free());
    return c;
}

Certificate Certificate::fromDer(std::span<const std::uint8_t> der) {
    // The size limit keeps the length within the long that d2i_X509 takes. A parse failure leaves
    // errors queued, so they are cleared.
    if (der.empty() || der.size() > static_cast<std::size_t>(INT32_MAX))
        return {};
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ERR_clear_error();
    return adopt(cert);
}

namespace {

// The content octets of a DER integer (sign byte included), reversed: how the store keeps serial numbers.
ByteBuffer storedSerial(const ASN1_INTEGER* serial) {
    // Example: serial 0x0102 is DER 02 02 01 02, whose content 01 02 is stored as 02 01. Serial
    // 0x80 is 02 02 00 80 and is stored as 80 00, sign byte kept.
    ByteBuffer stored;
    unsigned char* der = nullptr;
    const int len = serial != nullptr ? i2d_ASN1_INTEGER(serial, &der) : -1;
    if (len > 2 && der != nullptr) {
        std::size_t header = 2;
        // Long-form length: the low bits of the second byte give how many length bytes follow.
        if ((der[1] & 0x80) != 0)
            header += der[1] & 0x7F;
        if (header < static_cast<std::size_t>(len))
            stored.assign(der + header, der + len);
        std::reverse(stored.begin(), stored.end());
    }
    OPENSSL_free(der);
    return stored;
}

} // namespace

// The serial comes back in the store's reversed byte order, not the DER order.
ByteBuffer Certificate::serialNumber() const {
    if (!m_cert)
        return {};
    return storedSerial(X509_get0_serialNumber(m_cert.get()));
}

bool Certificate::hasKeyUsageExtension() const {
    // The flags call also caches the certificate's extensions; EXFLAG_KUSAGE is set when a
    // key-usage extension is present.
    return m_cert && (X509_get_extension_flags(m_cert.get()) & EXFLAG_KUSAGE) != 0;
}

ByteBuffer Certificate::der() const {
    ByteBuffer out;
    if (!m_cert)
        return out;
    unsigned char* der = nullptr;
    const int len = i2d_X509(m_cert.get(), &der);
    if (len > 0 && der != nullptr)
        out.assign(der, der + len);
    OPENSSL_free(der);
    return out;
}

bool Certificate::attachPrivateKey(std::shared_ptr<EVP_PKEY> key) {
    // On a mismatch the certificate keeps whatever key it had before, and the error queue is
    // cleared.
    if (!m_cert || !key || X509_check_private_key(m_cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    m_key = std::move(key);
    return true;
}

// Upper-case hex in the order the bytes are given: {0x02, 0x01} gives "0201", the text of serial
// 0x0102 in stored form.
wstring16 serialNumberText(std::span<const std::uint8_t> storedSerial) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    wstring16 text;
    text.reserve(storedSerial.size() * 2);
    for (std::uint8_t b : storedSerial) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

// --- Stores ---------------------------------------------------------------------------------------------

ICertStoreProvider& certStoreProvider() {
    // Uses the fast path when it yields a provider, and otherwise falls back to get().
    if (ICertStoreProvider* p = current().fast())
        return *p;
    return *current().get();
}

void setCertStoreProvider(std::shared_ptr<ICertStoreProvider> provider) {
    current().set(std::move(provider));
}

bool isValidStoreName(std::u16string_view name) {
    // The name becomes a folder below the stores root and part of a registry path, so separators,
    // NUL, "." and ".." are refused.
    if (name.empty() || name == u"." || name == u"..")
        return false;
    return name.find_first_of(std::u16string_view(u"/\\\0", 3)) == std::u16string_view::npos;
}

bool certificateFromSerializedElement(std::span<const std::uint8_t> blob, ByteBuffer& der) {
    std::size_t pos = 0;
    // Each record has a 12-byte header: the id at offset 0 and the length at offset 8, with bytes
    // 4 to 7 unused here. The subtraction cannot wrap because pos never passes the size.
    while (blob.size() - pos >= 12) {
        const std::uint32_t id = readLe32(blob.data() + pos);
        const std::uint32_t length = readLe32(blob.data() + pos + 8);
        pos += 12;
        if (length > blob.size() - pos)
            return false;
        // Example: a first record with id 32 and length 3 gives the bytes at offsets 12 to 14. A
        // truncated record, no certificate property or an empty certificate gives false.
        if (id == kCertificatePropertyId) {
            der.assign(blob.begin() + static_cast<std::ptrdiff_t>(pos),
                       blob.begin() + static_cast<std::ptrdiff_t>(pos + length));
            return !der.empty();
        }
        pos += length;
    }
    return false;
}

HRESULT SystemCertStoreProvider::openStore(std::u16string_view storeName, CertStoreLocation location,
                                           CertStore& out) {
    try {
        out.certificates.clear();
        if (!isValidStoreName(storeName))
            return E_INVALIDARG;
        const std::string name = text::toUtf8(storeName);
        loadProviders();
        // Sources are appended in this order, with no removal of duplicates.
        readRegistryStore(storeName, location, out.certificates);
        detail::readSystemStore(storeName, location, out.certificates);
        const fs::path folder = storeFolder(detail::certStoresRoot(location), name);
        if (!folder.empty())
            readPemFolder(folder, out.certificates);
        return S_OK;
    } catch (...) {
        // On any exception the caller gets an empty list and E_FAIL, never a partial one.
        out.certificates.clear();
        return E_FAIL;
    }
}

// --- Messages -------------------------------------------------------------------------------------------

HRESULT encryptEnvelopedMessage(const std::vector<Certificate>& recipients,
                                std::span<const std::uint8_t> content, ByteBuffer& outMessage) {
    try {
        outMessage.clear();
        if (recipients.empty() || content.empty() || content.size() > static_cast<std::size_t>(INT32_MAX))
            return E_INVALIDARG;
        loadProviders();
        std::unique_ptr<STACK_OF(X509), X509StackFree> certs(sk_X509_new_null());
        if (!certs)
            return E_FAIL;
        for (const Certificate& cert : recipients) {
            // The stack only borrows the certificates: sk_X509_free releases the stack itself, and
            // the Certificates still own their X509 objects.
            if (cert.empty() || sk_X509_push(certs.get(), cert.x509()) <= 0)
                return E_FAIL;
        }
        std::unique_ptr<EVP_CIPHER, CipherFree> rc4(EVP_CIPHER_fetch(nullptr, "RC4", nullptr));
        BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        // The message is built only with a 16-byte RC4 key.
        if (!rc4 || !in || EVP_CIPHER_get_key_length(rc4.get()) != 16) {
            ERR_clear_error();
            return E_FAIL;
        }
        // PKCS7_encrypt_ex makes the content key and wraps it for each recipient.
        std::unique_ptr<PKCS7, Pkcs7Free> p7(
            PKCS7_encrypt_ex(certs.get(), in.get(), rc4.get(), PKCS7_BINARY, nullptr, nullptr));
        unsigned char* der = nullptr;
        const int len = p7 ? i2d_PKCS7(p7.get(), &der) : -1;
        if (len > 0 && der != nullptr)
            outMessage.assign(der, der + len);
        OPENSSL_free(der);
        ERR_clear_error();
        return outMessage.empty() ? E_FAIL : S_OK;
    } catch (...) {
        outMessage.clear();
        return E_FAIL;
    }
}

HRESULT loadPemFile(const std::string& path, std::vector<Certificate>& out) {
    try {
        out.clear();
        std::error_code ec;
        // A missing, oversized or unreadable file gives E_FAIL; a readable file with no
        // certificates gives S_OK and an empty list.
        if (!fs::is_regular_file(path, ec))
            return E_FAIL;
        std::string content;
        if (!readSmallFile(path, content))
            return E_FAIL;
        loadProviders();
        readPemFile(path, out);
        return S_OK;
    } catch (...) {
        out.clear();
        return E_FAIL;
    }
}

// Lists the stored-form serial of each recipient entry, in message order; entries without issuer
// and serial are skipped. No key or provider is needed.
HRESULT envelopedMessageRecipients(std::span<const std::uint8_t> message,
                                   std::vector<ByteBuffer>& storedSerials) {
    try {
        storedSerials.clear();
        if (message.empty() || message.size() > static_cast<std::size_t>(INT32_MAX))
            return E_FAIL;
        const unsigned char* p = message.data();
        std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(message.size())));
        if (!p7 || !PKCS7_type_is_enveloped(p7.get()) || p7->d.enveloped == nullptr) {
            ERR_clear_error();
            return E_FAIL;
        }
        STACK_OF(PKCS7_RECIP_INFO)* infos = p7->d.enveloped->recipientinfo;
        for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(infos); ++i) {
            const PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(infos, i);
            if (ri != nullptr && ri->issuer_and_serial != nullptr)
                storedSerials.push_back(storedSerial(ri->issuer_and_serial->serial));
        }
        ERR_clear_error();
        return S_OK;
    } catch (...) {
        storedSerials.clear();
        return E_FAIL;
    }
}

HRESULT decryptEnvelopedMessage(std::span<const CertStore* const> stores,
                                std::span<const std::uint8_t> message, SecureBuffer& outContent) {
    try {
        outContent.clear();
        if (message.empty() || message.size() > static_cast<std::size_t>(INT32_MAX))
            return E_FAIL;
        loadProviders();
        const unsigned char* p = message.data();
        std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(message.size())));
        if (!p7 || !PKCS7_type_is_enveloped(p7.get()) || p7->d.enveloped == nullptr) {
            ERR_clear_error();
            return E_FAIL;
        }
        // Null stores and certificates without keys are skipped. The first certificate that opens
        // the message wins, in store order and then in certificate order.
        for (const CertStore* store : stores) {
            if (store == nullptr)
                continue;
            for (const Certificate& cert : store->certificates) {
                if (!cert.hasPrivateKey())
                    continue;
                // Decrypts into a local wiping buffer, so a failed attempt never leaves partial
                // plaintext in outContent.
                SecureBuffer content;
                if (openWith(p7.get(), cert, content)) {
                    ERR_clear_error();
                    outContent = std::move(content);
                    return S_OK;
                }
            }
        }
        ERR_clear_error();
        return E_FAIL;
    } catch (...) {
        outContent.clear();
        return E_FAIL;
    }
}

} // namespace ferry::platform
