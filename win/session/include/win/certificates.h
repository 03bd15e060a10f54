// The certificates the encryption options offer as recipients: those of the user's and the computer's
// personal stores ("MY") that carry the key-encipherment key usage, are inside their validity period and
// whose chain verifies against the trusted roots. Each row has the dialog's columns (common name, the
// issuer's common name, the expiration date as month/day/year) and what a key request names it by.
#pragma once

#include "platform/clock.h"
#include "win/ui_port.h"

#include <ctime>
#include <string>
#include <vector>

namespace ferry::win {

inline constexpr std::u16string_view kPersonalStore = u"MY";

class CertificateSource {
public:
    virtual ~CertificateSource() = default;
    virtual std::vector<CertificateChoice> encryptionCertificates() = 0;
};

class StoreCertificates final : public CertificateSource {
public:
    // `trustedRoots`: a PEM file whose certificates are the only trusted roots (empty: the system's trust
    // store, with OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR honoured).
    explicit StoreCertificates(const platform::Clock& clock = platform::systemClock(),
                               std::string trustedRoots = {});

    std::vector<CertificateChoice> encryptionCertificates() override;

private:
    const platform::Clock& m_clock;
    std::string m_trustedRoots;
};

// "12/31/2027": month, day and year without leading zeros.
std::u16string expirationText(const std::tm& date);

} // namespace ferry::win
