/*
 * Collects the secrets the command-line tool unlocks or wraps keys with and turns them into a
 * Credentials value. gatherCredentials reads password files, FERRY_PASSWORD, --upc-key text, key
 * files and PEM certificates in that order. It then asks on the terminal when told to, or when
 * nothing else was given. Text from files, the environment or the terminal is held in wiping
 * buffers and converted from UTF-8 to UTF-16 before it leaves. offerCertificates installs a store
 * provider that layers the command-line certificates over the system stores, and unlockKeys and
 * wrappingKeys turn Credentials into key requests.
 */
#include "credentials.h"

#include "signals.h"
#include "text.h"

#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ferry::cli {

namespace {

using ferry::platform::Certificate;
using ferry::platform::CertStore;
using ferry::platform::CertStoreLocation;

// A small std::string-like holder for UTF-8 secrets that wipes itself.
using SecureString = ferry::platform::SecretText;

// The size is passed explicitly, so the UTF-8 holder needs no terminator, and an embedded zero
// byte is converted like any other character.
ferry::SecureWString toSecureWide(const SecureString& utf8) {
    ferry::SecureWString out;
    utf8ToSecureUtf16(std::string_view(utf8.data(), utf8.size()), out);
    return out;
}

// Removes any run of trailing CR and LF, so "pw\r\n" and "pw\n\n" both become "pw"; spaces and
// tabs stay part of the secret.
void stripLineEnd(SecureString& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
}

// A small file that holds secrets (up to its first line end when `firstLine`), into a wiping buffer.
// UsageError when it cannot be read. A pipe works too (it is waited on like any reader would).
SecureString readSecretFile(const std::string& path, const char* what, bool firstLine) {
    // UniqueFd owns the descriptor, so it is released on return and when a later step throws.
    ferry::platform::UniqueFd fd(ferry::platform::openReadOnly(path.c_str(), true));
    // errno is read right after the failed open, before any other call can change it.
    if (!fd.valid())
        throw UsageError(std::string("cannot read ") + what + " " + escapeForTerminal(path) + ": " +
                         std::strerror(errno));
    SecureString content;
    char buf[256];
    for (;;) {
        // A zero or negative result ends the loop, so a read error partway through returns
        // whatever arrived before it.
        const std::int64_t r = ferry::platform::readNext(fd.get(), buf, sizeof buf);
        if (r <= 0)
            break;
        content.append(buf, static_cast<std::size_t>(r));
        // The size is checked after appending, so content can reach 64 KiB plus up to 255 more
        // bytes. With firstLine the loop stops once a newline has arrived, and bytes past it may
        // remain for the caller to cut.
        if ((firstLine && content.find('\n') != SecureString::npos) || content.size() > 64 * 1024)
            break;
    }
    // The stack buffer held secret bytes too, so it is wiped before it goes out of scope.
    ferry::secureWipe(buf, sizeof buf);
    return content;
}

SecureString readLineFromTerminal(ferry::platform::Terminal& terminal, const std::string& prompt) {
    terminal.write(prompt);
    SecureString line;
    // Only a complete line continues. An interruption through the shared interrupted flag, or end
    // of input, becomes a UsageError with no password.
    switch (terminal.readHiddenLine(line, interrupted)) {
    case ferry::platform::Terminal::Read::Interrupted:
        throw UsageError("interrupted");
    case ferry::platform::Terminal::Read::End:
        throw UsageError("no password entered");
    case ferry::platform::Terminal::Read::Line:
        break;
    }
    stripLineEnd(line);
    return line;
}

// The first certificate of a PEM file, with its private key when one is wanted.
Certificate loadPem(const std::string& path, bool wantKey) {
    // Only the first certificate is used; any later ones in the file are ignored.
    std::vector<Certificate> certs;
    if (ferry::platform::loadPemFile(path, certs) != S_OK)
        throw UsageError("cannot read " + escapeForTerminal(path));
    if (certs.empty())
        throw UsageError(escapeForTerminal(path) + ": no PEM certificate in it");
    if (wantKey && !certs.front().hasPrivateKey())
        throw UsageError(escapeForTerminal(path) + ": no private key for its certificate in it");
    // For identities (wantKey true), the private-key check above has already rejected a first
    // certificate without a key.
    return certs.front();
}

// The system stores, plus what the user handed us on the command line.
class CommandLineCertStores final : public ferry::platform::ICertStoreProvider {
public:
    CommandLineCertStores(std::vector<Certificate> recipients, std::vector<Certificate> identities)
        : m_recipients(std::move(recipients)), m_identities(std::move(identities)) {}

    // The recipient store is answered from the command line alone and never reaches the system.
    // The user's "MY" store gets the identities placed ahead of the system certificates. When the
    // system open fails, hr is returned and no identities are added. Every other store passes
    // through unchanged.
    HRESULT openStore(std::u16string_view storeName, CertStoreLocation location, CertStore& out) override {
        if (storeName == kRecipientStore && location == CertStoreLocation::CurrentUser) {
            out.certificates = m_recipients;
            return S_OK;
        }
        HRESULT hr = m_system.openStore(storeName, location, out);
        if (hr == S_OK && storeName == u"MY" && location == CertStoreLocation::CurrentUser)
            out.certificates.insert(out.certificates.begin(), m_identities.begin(), m_identities.end());
        return hr;
    }

private:
    // Serves every store the command line does not override.
    ferry::platform::SystemCertStoreProvider m_system;
    std::vector<Certificate> m_recipients;
    std::vector<Certificate> m_identities;
};

} // namespace

ferry::SecureWString readPasswordFile(const std::string& path) {
    SecureString content = readSecretFile(path, "password file", true);
    // Cuts at the first LF, and stripLineEnd then drops a CR before it: "secret\r\nrest" becomes
    // "secret". An empty file gives an empty password, not an error.
    std::size_t nl = content.find('\n');
    if (nl != SecureString::npos)
        content.resize(nl);
    stripLineEnd(content);
    return toSecureWide(content);
}

std::optional<ferry::SecureWString> passwordFromEnvironment() {
    // A variable that is set but empty yields an empty password rather than nullopt.
    const char* value = std::getenv("FERRY_PASSWORD");
    if (value == nullptr)
        return std::nullopt;
    SecureString s(value);
    return toSecureWide(s);
}

bool haveTerminal() {
    // Opens a terminal only to test for one; the handle is dropped at once.
    return ferry::platform::Terminal::open() != nullptr;
}

ferry::SecureWString askPassword(const std::string& prompt, bool confirm) {
    const auto terminal = ferry::platform::Terminal::open();
    if (!terminal)
        throw UsageError("no terminal to ask for a password; use --password-file or FERRY_PASSWORD");
    // Up to three rounds. A mismatch prints a notice and starts over from the first prompt, and a
    // third mismatch throws. Without confirm the first entry is returned as is, even when empty.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SecureString first = readLineFromTerminal(*terminal, prompt);
        if (!confirm)
            return toSecureWide(first);
        SecureString second = readLineFromTerminal(*terminal, "Confirm password: ");
        if (first == second)
            return toSecureWide(first);
        terminal->write("The Password and Confirm Password do not match.\n");
    }
    throw UsageError("passwords did not match");
}

ferry::SecureBuffer parseHexKey(std::string_view hex, const std::string& source) {
    // Odd lengths are rejected before any digit is read, so hex[i + 1] below always exists.
    if (hex.size() % 2 != 0)
        throw UsageError(source + ": odd number of hexadecimal digits");
    ferry::SecureBuffer key;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = ferry::text::hexDigitValue(static_cast<unsigned char>(hex[i]));
        const int lo = ferry::text::hexDigitValue(static_cast<unsigned char>(hex[i + 1]));
        if (hi < 0 || lo < 0)
            throw UsageError(source + ": not a hexadecimal key");
        // Each digit pair is hi*16 + lo: "a3" gives 10*16 + 3 = 163.
        key.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    // Checked after decoding, so 32, 48 or 64 digits pass. An empty string decodes to zero bytes
    // and fails here.
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        throw UsageError(source + ": a workstation key has 16, 24 or 32 bytes (32, 48 or 64 hex digits)");
    return key;
}

std::vector<ferry::SecureBuffer> readKeyFile(const std::string& path) {
    // The whole file is read, not just one line, up to the 64 KiB cap of readSecretFile.
    SecureString content = readSecretFile(path, "key file", false);
    std::vector<ferry::SecureBuffer> keys;
    std::size_t line = 0;
    for (std::size_t at = 0; at < content.size();) {
        std::size_t end = content.find('\n', at);
        if (end == SecureString::npos)
            end = content.size();
        // Counts every LF-separated line, skipped ones included, so error messages point at the
        // real line of the file.
        ++line;
        std::string_view text(content.data() + at, end - at);
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        // A "#" counts only as the first character after leading spaces and tabs are trimmed.
        if (!text.empty() && text.front() != '#')
            keys.push_back(parseHexKey(text, "--upc-key-file " + escapeForTerminal(path) + ", line " +
                                                 std::to_string(line)));
        // When the file ends with LF this moves at to content.size() and ends the loop, so no
        // extra empty line is counted.
        at = end + 1;
    }
    if (keys.empty())
        throw UsageError("--upc-key-file " + escapeForTerminal(path) + ": no key in it");
    return keys;
}

Credentials gatherCredentials(const CredentialOptions& options, bool encrypting, bool askByDefault) {
    // Sources are read in a fixed order, and the first bad input throws, so no partial Credentials
    // is returned.
    Credentials c;
    for (const auto& file : options.passwordFiles)
        c.passwords.push_back(readPasswordFile(file));
    if (auto env = passwordFromEnvironment())
        c.passwords.push_back(std::move(*env));
    for (const auto& hex : options.upcKeys)
        c.upcKeys.push_back(parseHexKey(hex, "--upc-key"));
    for (const auto& file : options.upcKeyFiles)
        for (auto& key : readKeyFile(file))
            c.upcKeys.push_back(std::move(key));
    for (const auto& pem : options.certificates)
        c.recipients.push_back(loadPem(pem, false));
    for (const auto& pem : options.identities)
        c.identities.push_back(loadPem(pem, true));
    bool nothingElse =
        c.passwords.empty() && c.upcKeys.empty() && c.recipients.empty() && c.identities.empty();
    // Short-circuiting means haveTerminal runs only when asking by default and nothing else was
    // given. With --ask and no terminal, askPassword throws. When encrypting, the new password is
    // asked for twice.
    if (options.ask || (askByDefault && nothingElse && haveTerminal()))
        c.passwords.push_back(askPassword(encrypting ? "New password: " : "Password: ", encrypting));
    return c;
}

void offerCertificates(const Credentials& credentials) {
    // With no certificates the current provider is left in place.
    if (credentials.recipients.empty() && credentials.identities.empty())
        return;
    ferry::platform::setCertStoreProvider(
        std::make_shared<CommandLineCertStores>(credentials.recipients, credentials.identities));
}

ferry::tlv::KeyRequest unlockKeys(const Credentials& c) {
    ferry::tlv::KeyRequest keys;
    // Certificates are not listed here; unlocking searches the stores anyway.
    keys.passwords = c.passwords;
    keys.workstationKeys = c.upcKeys;
    return keys;
}

ferry::tlv::KeyRequest wrappingKeys(const Credentials& c) {
    ferry::tlv::KeyRequest keys = unlockKeys(c);
    // Each --cert recipient is referenced by its serial-number text in kRecipientStore, so the
    // request only resolves after offerCertificates has installed CommandLineCertStores.
    for (const auto& cert : c.recipients)
        keys.certificates.push_back({ferry::platform::serialNumberText(cert.serialNumber()), u"",
                                     std::u16string(kRecipientStore), true});
    // Default certificates from the policy follow the command-line recipients.
    for (const auto& r : c.storeRecipients)
        keys.certificates.push_back(r);
    return keys;
}

} // namespace ferry::cli
