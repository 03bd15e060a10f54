// Certificate stores and enveloped (PKCS #7) messages: our layer in place of the system's certificate-store
// and message functions.
//
// A store is named by a text ("MY", "Vaultmere Removable Storage", ...) and lives either in the current
// user's stores or in the computer's. On Linux a store gathers
//   (a) the certificates installed in the registry layer under
//       "SOFTWARE\Microsoft\SystemCertificates\<store name>\Certificates\<thumbprint>" (binary value "Blob",
//       a serialized store element) of the user's or the machine's hive, and
//   (b) the PEM files ("*.pem", "*.crt") in the store's folder:
//         user:     $XDG_DATA_HOME/ferry/certstores/<store name>/  (~/.local/share when XDG_DATA_HOME is
//         unset) computer: /etc/ferry/certstores/<store name>/
//       $FERRY_CERTSTORE_DIR, when set, replaces both roots with $FERRY_CERTSTORE_DIR/user and
//       $FERRY_CERTSTORE_DIR/machine.
// A PEM file may hold a certificate followed by its private key (unencrypted "PRIVATE KEY" or
// "RSA PRIVATE KEY" block) in the same file: that is how the personal store "MY" carries the keys that
// open messages. A key is attached to the certificate whose public key it matches.
//
// A store name never acts as a path: empty names, ".", "..", and names holding "/", "\" or NUL are
// refused.
#pragma once

#include "platform/hresult.h"
#include "platform/types.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace ferry::platform {

enum class CertStoreLocation {
    CurrentUser,
    LocalMachine,
};

// One certificate, with its private key when the store has it. Cheap to copy (shared, immutable).
class Certificate {
public:
    Certificate() = default;

    // Parses one DER certificate; an empty Certificate when the bytes are not one.
    static Certificate fromDer(std::span<const std::uint8_t> der);
    // Takes over one reference of an OpenSSL certificate (nullptr gives an empty Certificate).
    static Certificate adopt(X509* cert);

    bool empty() const { return !m_cert; }
    bool hasPrivateKey() const { return static_cast<bool>(m_key); }

    // The serial number as the store keeps it: the bytes of the DER integer, least significant first.
    ByteBuffer serialNumber() const;
    // True when the certificate carries a key-usage extension.
    bool hasKeyUsageExtension() const;
    // The DER encoding.
    ByteBuffer der() const;

    X509* x509() const { return m_cert.get(); }
    EVP_PKEY* privateKey() const { return m_key.get(); }

    // Attaches a private key (only when it belongs to this certificate's public key).
    bool attachPrivateKey(std::shared_ptr<EVP_PKEY> key);

private:
    std::shared_ptr<X509> m_cert;
    std::shared_ptr<EVP_PKEY> m_key;
};

// The text form of a stored serial number: upper-case hexadecimal, two digits per byte, in stored order.
wstring16 serialNumberText(std::span<const std::uint8_t> storedSerial);

// An opened store: a read-only snapshot of its certificates, enumerated in a stable order.
struct CertStore {
    std::vector<Certificate> certificates;
};

// Opens stores. The process uses the system provider unless a test installs another one.
class ICertStoreProvider {
public:
    virtual ~ICertStoreProvider() = default;
    // S_OK and the store's certificates (possibly none); E_INVALIDARG for a name that is not a store name.
    virtual HRESULT openStore(std::u16string_view storeName, CertStoreLocation location, CertStore& out) = 0;
};

// The provider the key handlers use: the system provider unless setCertStoreProvider installed another
// (nullptr: back to the system provider). Earlier instances stay alive until the process ends.
ICertStoreProvider& certStoreProvider();
void setCertStoreProvider(std::shared_ptr<ICertStoreProvider> provider);

// The system provider over the registry layer and the PEM folders described above.
class SystemCertStoreProvider : public ICertStoreProvider {
public:
    HRESULT openStore(std::u16string_view storeName, CertStoreLocation location, CertStore& out) override;
};

// True when the name may name a store (see above).
bool isValidStoreName(std::u16string_view storeName);

// The certificate's DER inside a serialized store element (the registry's "Blob"): a sequence of
// properties, each a 32-bit little-endian id, a 32-bit word, a 32-bit little-endian length and that many
// bytes; the certificate is property 32. False when the blob holds no complete certificate property.
bool certificateFromSerializedElement(std::span<const std::uint8_t> blob, ByteBuffer& der);

// Enveloped-data message (PKCS #7, RFC 2315) for the given recipients (RSA key transport), RC4 with a
// 128-bit key as content cipher, inner content type "data". The DER encoding goes to outMessage.
// E_INVALIDARG without recipients or with an empty content; E_FAIL when the message cannot be made.
HRESULT encryptEnvelopedMessage(const std::vector<Certificate>& recipients,
                                std::span<const std::uint8_t> content, ByteBuffer& outMessage);

// Opens an enveloped-data message with the first private key of the given stores (in order) that belongs
// to one of its recipients. The content cipher's key length is the one the message carries; an RC4 salt
// in the algorithm parameters is honoured. E_FAIL when the message does not parse or no key opens it.
HRESULT decryptEnvelopedMessage(std::span<const CertStore* const> stores,
                                std::span<const std::uint8_t> message, SecureBuffer& outContent);

// The certificates of a PEM file, each with the file's private key that belongs to it (a file may hold a
// certificate and its unencrypted key). S_OK, possibly with none; E_FAIL when the file cannot be read.
HRESULT loadPemFile(const std::string& path, std::vector<Certificate>& out);

// The serial numbers (as the store keeps them, see Certificate::serialNumber) of the recipients an
// enveloped-data message names, in message order. E_FAIL when the bytes are not such a message.
HRESULT envelopedMessageRecipients(std::span<const std::uint8_t> message,
                                   std::vector<ByteBuffer>& storedSerials);

} // namespace ferry::platform
