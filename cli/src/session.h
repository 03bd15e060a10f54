// What every command sets up once: the crypto module, the credentials the user gave, the certificates
// made visible to the certificate handler, and a volume lookup that remembers what it found.
#pragma once

#include "credentials.h"
#include "options.h"

#include "platform/cert_store.h"
#include "platform/types.h"
#include "platform/volume.h"

#include <map>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace ferry::cli {

// Starts the crypto module (self tests). Throws std::runtime_error when it refuses service.
void startCrypto();

// The store name under which --cert recipients are offered to the certificate handler.
inline constexpr std::u16string_view kRecipientStore = u"ferry-cli-recipients";

// A recipient named by its serial number in a system certificate store (the policy's default certificate).
struct StoreRecipient {
    std::u16string serialNumber;
    std::u16string storeName;
    bool currentUser = true;
};

struct Credentials {
    std::vector<ferry::SecureWString> passwords;
    std::vector<ferry::SecureBuffer> upcKeys;
    std::vector<ferry::platform::Certificate> recipients; // --cert
    std::vector<ferry::platform::Certificate> identities; // --identity, with private keys
    std::vector<StoreRecipient> storeRecipients;          // from the policy
};

// Gathers passwords from files, FERRY_PASSWORD and the terminal (asked when --ask, or on a terminal when
// nothing else was given and `askByDefault`), and loads the certificates. Throws UsageError.
Credentials gatherCredentials(const CredentialOptions& options, bool encrypting, bool askByDefault);

// Makes --cert recipients and --identity certificates visible to the certificate handler: recipients in
// kRecipientStore, identities in the user's "MY" store, beside what the system stores hold.
void offerCertificates(const Credentials& credentials);

// The key request for unlocking (passwords only) or for wrapping (passwords, recipients from
// kRecipientStore and from system stores, workstation keys), each present only when given.
ferry::SecureBuffer buildKeyRequest(const std::vector<ferry::SecureWString>& passwords);
ferry::SecureBuffer buildKeyRequest(const Credentials& credentials);

} // namespace ferry::cli
