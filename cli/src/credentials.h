// Credentials given to the command-line tool: passwords from files, the environment and the terminal,
// workstation keys from files or the command line, certificates from PEM files. Passwords arrive as
// UTF-8 and are kept as UTF-16 code units in wiping buffers: that is how they enter key derivation.
#pragma once

#include "options.h"

#include "platform/cert_store.h"
#include "platform/types.h"
#include "tlv/key_request.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::cli {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the first line of a file (without its line end) as a password. UsageError when the file cannot
// be read; the message names the file, never its content.
ferry::SecureWString readPasswordFile(const std::string& path);

// The password in FERRY_PASSWORD, if set.
std::optional<ferry::SecureWString> passwordFromEnvironment();

// Asks on the controlling terminal without echo. With `confirm`, asks twice and repeats until both
// entries match (up to three times). UsageError when there is no terminal or input ends.
ferry::SecureWString askPassword(const std::string& prompt, bool confirm);

bool haveTerminal();

// "00112233..." (16, 24 or 32 bytes) as a workstation key; `source` names where it came from in the
// message of the UsageError for anything else (never the text itself).
ferry::SecureBuffer parseHexKey(std::string_view hex, const std::string& source);

// The workstation keys of a key file: one hexadecimal key per line; blank lines and lines starting with
// "#" are skipped.
std::vector<ferry::SecureBuffer> readKeyFile(const std::string& path);

// The store name under which --cert recipients are offered to the certificate handler.
inline constexpr std::u16string_view kRecipientStore = u"ferry-cli-recipients";

struct Credentials {
    std::vector<ferry::SecureWString> passwords;
    std::vector<ferry::SecureBuffer> upcKeys;
    std::vector<ferry::platform::Certificate> recipients;          // --cert
    std::vector<ferry::platform::Certificate> identities;          // --identity, with private keys
    std::vector<ferry::tlv::CertificateSelection> storeRecipients; // from the policy
};

// Gathers passwords (files, FERRY_PASSWORD, and the terminal when --ask, or on a terminal when nothing
// else was given and `askByDefault`), workstation keys and certificates. UsageError for bad input.
Credentials gatherCredentials(const CredentialOptions& options, bool encrypting, bool askByDefault);

// Makes --cert recipients and --identity certificates visible to the certificate handler: recipients in
// kRecipientStore, identities in the user's "MY" store, beside what the system stores hold.
void offerCertificates(const Credentials& credentials);

// The keys to unlock with (passwords and workstation keys; the certificate stores are searched anyway),
// and the keys to wrap a new file's key for (passwords, recipients, workstation keys).
ferry::tlv::KeyRequest unlockKeys(const Credentials& credentials);
ferry::tlv::KeyRequest wrappingKeys(const Credentials& credentials);

} // namespace ferry::cli
