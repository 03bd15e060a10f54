/*
 * Gets a command ready to encrypt or decrypt: it starts the crypto module once, gathers passwords,
 * hex keys and PEM certificates from the options, the environment and the terminal, and can
 * install a certificate-store provider that shows the command-line certificates beside the system
 * stores. gatherCredentials produces the Credentials that offerCertificates and buildKeyRequest
 * then use. The key request is nested tag-length-value bytes: each kind of credential is one entry
 * wrapping one list, and all entries are wrapped in one outer 1000/1001 entry.
 */
#include "session.h"

#include "crypto/file_cipher.h"
#include "platform/text.h"
#include "tlv/tag_length_value.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

namespace ferry::cli {

namespace {

using ferry::platform::Certificate;
using ferry::platform::CertStore;
using ferry::platform::CertStoreLocation;

// Reads a PEM file: its first certificate and, when present, its private key.
Certificate loadPem(const std::string& path, bool wantKey) {
    // BIO_new_file gives null when the file cannot be opened; the unique_ptr frees the BIO on
    // every exit, including the throws below.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!bio)
        throw UsageError("cannot read " + path);
    // Only the first certificate in the file is read; a null result leaves the Certificate empty.
    Certificate cert = Certificate::adopt(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert.empty())
        throw UsageError(path + ": no PEM certificate in it");
    if (wantKey) {
        // The key may come before or after the certificate in the file: read it from the start.
        std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_file(path.c_str(), "r"), BIO_free);
        // When the second open fails, key stays null and the error is the same as for a file with
        // no key.
        EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr;
        // The shared_ptr owns the key from here on; attachPrivateKey returning false gets the same
        // error as a missing key.
        if (key == nullptr || !cert.attachPrivateKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)))
            throw UsageError(path + ": no private key for its certificate in it");
    }
    return cert;
}

// The system stores, plus what the user handed us on the command line.
class CommandLineCertStores final : public ferry::platform::ICertStoreProvider {
public:
    CommandLineCertStores(std::vector<Certificate> recipients, std::vector<Certificate> identities)
        : m_recipients(std::move(recipients)), m_identities(std::move(identities)) {}

    // The recipient store exists only in memory and only for CurrentUser; every other store name
    // or location goes to the system provider.
    HRESULT openStore(std::u16string_view storeName, CertStoreLocation location, CertStore& out) override {
        if (storeName == kRecipientStore && location == CertStoreLocation::CurrentUser) {
            // Replaces the whole certificate list with the --cert recipients.
            out.certificates = m_recipients;
            return S_OK;
        }
        HRESULT hr = m_system.openStore(storeName, location, out);
        // Identities go in front of the system's "MY" certificates, and only when the system store
        // opened; on failure its code is returned with no identities added.
        if (hr == S_OK && storeName == u"MY" && location == CertStoreLocation::CurrentUser)
            out.certificates.insert(out.certificates.begin(), m_identities.begin(), m_identities.end());
        return hr;
    }

private:
    ferry::platform::SystemCertStoreProvider m_system;
    std::vector<Certificate> m_recipients;
    std::vector<Certificate> m_identities;
};

// Any result other than S_OK throws, other success codes included.
void requireOk(HRESULT hr) {
    if (hr != S_OK)
        throw std::runtime_error("cannot build the key request");
}

// An entry (1002, 1003 or 1004) holding one list item, as bytes.
template <class List>
ferry::SecureBuffer entry(std::int32_t entryTag, std::int32_t listTag, const List& items) {
    // The list goes in first; addTag and then addLength build the entry around it, and getBuffer
    // is called only after both.
    CTagLengthValue tlv;
    requireOk(tlv.add(listTag, items));
    requireOk(tlv.addTag(entryTag));
    requireOk(tlv.addLength());
    ferry::SecureBuffer out;
    requireOk(tlv.getBuffer(out));
    return out;
}

} // namespace

// call_once runs setupTAMR at most once, even from several threads; later calls reuse the stored
// result, so a failed self test is never retried and each call throws.
void startCrypto() {
    static std::once_flag once;
    static HRESULT result = E_FAIL;
    std::call_once(once, [] { result = setupTAMR(); });
    if (result != S_OK)
        throw std::runtime_error(
            "the crypto module failed its self test; nothing can be encrypted or decrypted");
}

// Passwords keep this order: files, then FERRY_PASSWORD, then a prompted one last.
Credentials gatherCredentials(const CredentialOptions& options, bool encrypting, bool askByDefault) {
    Credentials c;
    for (const auto& file : options.passwordFiles)
        c.passwords.push_back(readPasswordFile(file));
    if (auto env = passwordFromEnvironment())
        c.passwords.push_back(std::move(*env));
    for (const auto& hex : options.upcKeys)
        c.upcKeys.push_back(parseHexKey(hex));
    for (const auto& pem : options.certificates)
        c.recipients.push_back(loadPem(pem, false));
    for (const auto& pem : options.identities)
        c.identities.push_back(loadPem(pem, true));
    // Any kind of credential counts, so one --cert with askByDefault set gives no prompt.
    bool nothingElse =
        c.passwords.empty() && c.upcKeys.empty() && c.recipients.empty() && c.identities.empty();
    // options.ask prompts even when other credentials were given and without checking for a
    // terminal.
    if (options.ask || (askByDefault && nothingElse && haveTerminal()))
        c.passwords.push_back(askPassword(encrypting ? "New password: " : "Password: ", encrypting));
    return c;
}

// With no certificates given, the installed provider stays as it is. This has to run before
// anything opens a certificate store, or those opens miss the command-line certificates.
void offerCertificates(const Credentials& credentials) {
    if (credentials.recipients.empty() && credentials.identities.empty())
        return;
    ferry::platform::setCertStoreProvider(
        std::make_shared<CommandLineCertStores>(credentials.recipients, credentials.identities));
}

namespace {

// Field 1102 is always an empty string and 1104 is 1 or 0.
ferry::SecureBuffer certificateItem(std::u16string_view serial, std::u16string_view store, bool currentUser) {
    CTagLengthValue item;
    requireOk(item.add(1101, serial));
    requireOk(item.add(1102, std::u16string_view(u"")));
    requireOk(item.add(1103, store));
    requireOk(item.add(1104, std::int32_t{currentUser ? 1 : 0}));
    requireOk(item.addTag(1100));
    requireOk(item.addLength());
    ferry::SecureBuffer bytes;
    requireOk(item.getBuffer(bytes));
    return bytes;
}

} // namespace

// Only the 1002 entry can appear here; with no passwords the outer entry wraps an empty list.
ferry::SecureBuffer buildKeyRequest(const std::vector<ferry::SecureWString>& passwords) {
    Credentials c;
    c.passwords = passwords;
    return buildKeyRequest(c);
}

// Entries appear only for non-empty kinds, in the order 1002, 1003, 1004. Example: one password
// and one --cert give two entries, 1002/1005 and 1003/1006.
ferry::SecureBuffer buildKeyRequest(const Credentials& c) {
    std::vector<ferry::SecureBuffer> entries;
    if (!c.passwords.empty())
        entries.push_back(entry(1002, 1005, c.passwords));
    std::vector<ferry::SecureBuffer> certs;
    for (const auto& cert : c.recipients)
        certs.push_back(
            certificateItem(ferry::platform::serialNumberText(cert.serialNumber()), kRecipientStore, true));
    for (const auto& r : c.storeRecipients)
        certs.push_back(certificateItem(r.serialNumber, r.storeName, r.currentUser));
    if (!certs.empty())
        entries.push_back(entry(1003, 1006, certs));
    if (!c.upcKeys.empty())
        entries.push_back(entry(1004, 1007, c.upcKeys));
    return entry(1000, 1001, entries);
}

} // namespace ferry::cli
