// Where the certificate stores live on Windows: the system's certificate stores (CryptoAPI), whose
// certificates are read as they are and whose private keys are used here when the system lets them be
// exported; and PEM folders in the user's local application data (FERRY_CERTSTORE_DIR moves both).
#include "cert_store_system.h"

#include "win_util.h"

#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace ferry::platform::detail {

namespace fs = std::filesystem;

void useProvidersBesideLibrary() {
    // OpenSSL is linked into the programs here: its providers are built in.
}

fs::path certStoresRoot(CertStoreLocation location) {
    if (const char* root = std::getenv("FERRY_CERTSTORE_DIR"); root != nullptr && root[0] != '\0')
        return pathFromText(root) / (location == CertStoreLocation::CurrentUser ? "user" : "machine");
    const wchar_t* variable = location == CertStoreLocation::CurrentUser ? L"LOCALAPPDATA" : L"ProgramData";
    wchar_t buf[32768];
    const DWORD n = ::GetEnvironmentVariableW(variable, buf, 32768);
    if (n == 0 || n >= 32768)
        return {};
    return fs::path(std::wstring(buf, n)) / L"Ferry" / L"certstores";
}

namespace {

// The private key of a certificate of a system store, when its provider lets it leave as PKCS #8.
std::shared_ptr<EVP_PKEY> exportablePrivateKey(PCCERT_CONTEXT cert) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keyKind = 0;
    BOOL mustFree = FALSE;
    if (!::CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG,
                                             nullptr, &key, &keyKind, &mustFree))
        return nullptr;
    std::shared_ptr<EVP_PKEY> result;
    if (keyKind == CERT_NCRYPT_KEY_SPEC) {
        DWORD size = 0;
        if (::NCryptExportKey(key, 0, NCRYPT_PKCS8_PRIVATE_KEY_BLOB, nullptr, nullptr, 0, &size, 0) == 0) {
            std::vector<unsigned char> blob(size);
            if (::NCryptExportKey(key, 0, NCRYPT_PKCS8_PRIVATE_KEY_BLOB, nullptr, blob.data(), size, &size, 0) == 0) {
                const unsigned char* p = blob.data();
                if (EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(size)))
                    result.reset(k, EVP_PKEY_free);
            }
            ferry::secureWipe(blob.data(), blob.size());
        }
    }
    if (mustFree && keyKind == CERT_NCRYPT_KEY_SPEC)
        ::NCryptFreeObject(key);
    else if (mustFree)
        ::CryptReleaseContext(key, 0);
    return result;
}

} // namespace

void readSystemStore(std::u16string_view storeName, CertStoreLocation location, std::vector<Certificate>& out) {
    const std::wstring name(storeName.begin(), storeName.end());
    const DWORD where = location == CertStoreLocation::CurrentUser ? CERT_SYSTEM_STORE_CURRENT_USER
                                                                    : CERT_SYSTEM_STORE_LOCAL_MACHINE;
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                       where | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, name.c_str());
    if (store == nullptr)
        return;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
        Certificate c = Certificate::fromDer(std::span<const std::uint8_t>(cert->pbCertEncoded, cert->cbCertEncoded));
        if (c.empty())
            continue;
        if (auto key = exportablePrivateKey(cert))
            c.attachPrivateKey(std::move(key));
        out.push_back(std::move(c));
    }
    ::CertCloseStore(store, 0);
}

} // namespace ferry::platform::detail
