/*
 * Lists the certificates a person may pick to encrypt with, taken from the personal store of the
 * user's location and then the computer's. A certificate is kept only when its key usage allows
 * key encipherment, it is valid at the clock's time, and its chain verifies against the trusted
 * roots. Every certificate found in either location is also offered as an intermediate for the
 * others' chains. Each kept certificate becomes a dialog row with common names, an expiration
 * date, a details text and the identity a key request names it by.
 */
#include "win/certificates.h"

#include "platform/cert_store.h"
#include "platform/text.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace ferry::win {

namespace {

// Deleters for std::unique_ptr, so each OpenSSL object is freed on every early return.
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Uses the first common-name entry only; empty when there is none or its UTF-8 conversion fails,
// and the buffer OpenSSL allocates for the conversion is freed afterwards.
std::u16string commonNameOf(const X509_NAME* name) {
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0)
        return {};
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0)
        return {};
    std::u16string out = ferry::text::fromUtf8(std::string_view(reinterpret_cast<const char*>(utf8), n));
    OPENSSL_free(utf8);
    return out;
}

// "C=US, O=Example, CN=Example CA".
std::u16string nameText(const X509_NAME* name) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_UTF8_CONVERT) < 0)
        return {};
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the length it returns bounds the view.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return ferry::text::fromUtf8(std::string_view(data, static_cast<std::size_t>(n)));
}

// Widens byte by byte, which only maps ASCII text correctly (hex digits and the digits of the date
// formats here).
std::u16string ascii(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::string dateTimeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1)
        return "?";
    char buf[40];
    // tm_mon counts from 0 and tm_year from 1900, hence the +1 and +1900.
    std::snprintf(buf, sizeof buf, "%i/%i/%i %02i:%02i:%02i UTC", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The serial number as certificate viewers show it (most significant byte first).
std::u16string serialText(X509* cert) {
    // BN_bn2hex gives upper-case hex with the most significant byte first, unlike
    // identity.serialNumber, which comes from the platform's own text of the store's bytes.
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (bn == nullptr)
        return {};
    char* hex = BN_bn2hex(bn);
    BN_free(bn);
    if (hex == nullptr)
        return {};
    std::u16string out = ascii(hex);
    OPENSSL_free(hex);
    return out;
}

// Requires the key-usage extension to be present: a certificate without it is left out, even
// though it sets no limit.
bool offersKeyEncipherment(X509* cert) {
    return (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) != 0 &&
           (X509_get_key_usage(cert) & KU_KEY_ENCIPHERMENT) != 0;
}

// Strict on both ends: a certificate whose validity starts or ends exactly at `now` is left out.
bool withinValidity(X509* cert, std::time_t now) {
    return X509_cmp_time(X509_get0_notBefore(cert), &now) < 0 &&
           X509_cmp_time(X509_get0_notAfter(cert), &now) > 0;
}

} // namespace

std::u16string expirationText(const std::tm& date) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%i/%i/%i", date.tm_mon + 1, date.tm_mday, date.tm_year + 1900);
    return ascii(buf);
}

StoreCertificates::StoreCertificates(const platform::Clock& clock, std::string trustedRoots)
    : m_clock(clock), m_trustedRoots(std::move(trustedRoots)) {}

std::vector<CertificateChoice> StoreCertificates::encryptionCertificates() {
    struct Found {
        platform::Certificate cert;
        bool currentUser;
    };
    std::vector<Found> found;
    // The current user's location is read first; a location whose store cannot be opened is
    // skipped without a message.
    for (const bool currentUser : {true, false}) {
        platform::CertStore store;
        if (platform::certStoreProvider().openStore(kPersonalStore,
                                                    currentUser ? platform::CertStoreLocation::CurrentUser
                                                                : platform::CertStoreLocation::LocalMachine,
                                                    store) != S_OK)
            continue;
        for (auto& c : store.certificates)
            found.push_back({std::move(c), currentUser});
    }
    std::vector<CertificateChoice> out;
    if (found.empty())
        return out;

    std::unique_ptr<X509_STORE, StoreFree> trust(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!trust || !untrusted)
        return out;
    // An empty m_trustedRoots means the system's default locations. The error queue is cleared so
    // this failure does not linger for later OpenSSL calls.
    const int loaded = m_trustedRoots.empty() ? X509_STORE_set_default_paths(trust.get())
                                              : X509_STORE_load_file(trust.get(), m_trustedRoots.c_str());
    if (loaded != 1) {
        ERR_clear_error();
        return out; // nothing can be verified
    }
    // The stack only borrows these pointers (sk_X509_free frees the stack, not the certificates),
    // so `found` must outlive `untrusted`, as its earlier declaration ensures.
    for (const Found& f : found)
        sk_X509_push(untrusted.get(), f.cert.x509()); // intermediates that may complete a chain
    // The clock's seconds, truncated to whole seconds.
    const std::time_t now = static_cast<std::time_t>(m_clock.now());

    for (const Found& f : found) {
        X509* x = f.cert.x509();
        if (!offersKeyEncipherment(x) || !withinValidity(x, now))
            continue;
        std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
        if (!ctx || X509_STORE_CTX_init(ctx.get(), trust.get(), x, untrusted.get()) != 1)
            continue;
        // Verification uses the same time as the validity filter, so a test clock controls both.
        X509_STORE_CTX_set_time(ctx.get(), 0, now);
        const bool verified = X509_verify_cert(ctx.get()) == 1;
        // Cleared whether or not verification succeeded, so one rejected chain leaves no errors
        // for the next.
        ERR_clear_error();
        if (!verified)
            continue;

        CertificateChoice row;
        row.commonName = commonNameOf(X509_get_subject_name(x));
        row.issuerName = commonNameOf(X509_get_issuer_name(x));
        std::tm expires{};
        if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &expires) == 1)
            row.expiration = expirationText(expires);
        row.identity.issuer = nameText(X509_get_issuer_name(x));
        // Taken from the store's bytes and formatted by the platform, so the identity matches the
        // form key requests use.
        const ByteBuffer serial = f.cert.serialNumber();
        row.identity.serialNumber = platform::serialNumberText(serial);
        row.identity.storeName = std::u16string(kPersonalStore);
        row.identity.currentUser = f.currentUser;
        row.details = u"Subject: " + nameText(X509_get_subject_name(x)) + u"\nIssuer: " +
                      row.identity.issuer + u"\nSerial number: " + serialText(x) + u"\nValid from: " +
                      ascii(dateTimeText(X509_get0_notBefore(x))) + u"\nValid to: " +
                      ascii(dateTimeText(X509_get0_notAfter(x))) + u"\nStore: " +
                      (f.currentUser ? u"Personal (current user)" : u"Personal (local computer)");
        out.push_back(std::move(row));
    }
    return out;
}

} // namespace ferry::win
