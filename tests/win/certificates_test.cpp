// The certificate list of the encryption options, from real certificates made with the openssl command
// and put into the personal stores of a private store folder: key usage, validity and chain filters, the
// columns, and what a key request names each certificate by.
#include "support/test_certs.h"

#include "platform/cert_store.h"
#include "platform/text.h"
#include "win/certificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

using namespace ferry;
using ferry::testing::run;

namespace {

namespace fs = std::filesystem;

// Wraps a path in single quotes so the shell command built for run() takes it as one word, even
// with spaces.
std::string quote(const fs::path& p) {
    std::string s = "'";
    s += p.string();
    s += '\'';
    return s;
}

// A clock that always reports the moment it was given, and treats local time as UTC with zero
// bias. Validity checks and dates therefore do not depend on the host's clock or time zone.
class FixedClock : public platform::Clock {
public:
    explicit FixedClock(std::int64_t t) : m_t(t) {}
    std::int64_t now() const override { return m_t; }
    bool toLocalTime(std::int64_t seconds, std::tm& local) const override {
        const std::time_t t = static_cast<std::time_t>(seconds);
        return ::gmtime_r(&t, &local) != nullptr;
    }
    bool standardBiasMinutes(std::int32_t& bias) const override {
        bias = 0;
        return true;
    }

private:
    std::int64_t m_t;
};

struct Certificates : ::testing::Test {
    // Runs once for the whole suite. It builds the store folders, a root CA, an intermediate
    // signed by it, leaves with different key usages, and a self-signed certificate. The && chain
    // stops at the first failing command, and ok records whether all of them succeeded. The
    // intermediate's certificate is copied into the machine store so bob's chain can be completed
    // there. Selfmade's key is written outside the stores.
    static void SetUpTestSuite() {
        dir = new ferry::testing::TempDir;
        const fs::path d = dir->path();
        fs::create_directories(d / "stores" / "user" / "MY");
        fs::create_directories(d / "stores" / "machine" / "MY");
        // A root, an intermediate under it, and leaves.
        ok = makeCa(d, "root", "") && makeCa(d, "intermediate", "root") &&
             makeLeaf(d, "alice", "root", "0A0B", "keyUsage=keyEncipherment,digitalSignature", "user") &&
             makeLeaf(d, "signer", "root", "0C", "keyUsage=digitalSignature", "user") &&
             makeLeaf(d, "nousage", "root", "0D", "", "user") &&
             makeLeaf(d, "bob", "intermediate", "0E", "keyUsage=keyEncipherment", "machine") &&
             run("cp " + quote(d / "intermediate.pem") + " " + quote(d / "stores" / "machine" / "MY")) &&
             run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=selfmade' -keyout " +
                 quote(d / "selfmade.key") + " -out " + quote(d / "stores" / "user" / "MY" / "selfmade.pem") +
                 " -addext keyUsage=keyEncipherment");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        // Fails each test with a message when the suite setup could not make the certificates,
        // instead of running against incomplete stores.
        ASSERT_TRUE(ok) << "the openssl command could not make the test certificates";
        ::setenv("FERRY_CERTSTORE_DIR", (dir->path() / "stores").c_str(), 1);
        platform::setCertStoreProvider(nullptr);
    }
    // Removes the store-folder variable set in SetUp, so nothing after this test sees it.
    void TearDown() override { ::unsetenv("FERRY_CERTSTORE_DIR"); }

    // An empty issuer makes a self-signed root. Otherwise a key and request are made and signed by
    // the issuer's key, with CA basic constraints from an extension file. Both kinds are valid for
    // 30 days.
    static bool makeCa(const fs::path& d, const std::string& name, const std::string& issuer) {
        const std::string key = quote(d / (name + ".key")), pem = quote(d / (name + ".pem"));
        if (issuer.empty())
            return run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Test " + name +
                       " CA' -keyout " + key + " -out " + pem +
                       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
        ferry::testing::writeFile(
            d / (name + ".ext"),
            std::string("basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"));
        return run("openssl req -new -newkey rsa:2048 -nodes -subj '/CN=Test " + name + " CA' -keyout " +
                   key + " -out " + quote(d / (name + ".csr"))) &&
               run("openssl x509 -req -in " + quote(d / (name + ".csr")) + " -CA " +
                   quote(d / (issuer + ".pem")) + " -CAkey " + quote(d / (issuer + ".key")) +
                   " -set_serial 77 -days 30 -extfile " + quote(d / (name + ".ext")) + " -out " + pem);
    }
    // With no usage given, the extension file holds only a subject key identifier, so the leaf
    // gets no key-usage extension. The serial is passed as hex, e.g. "0A0B" becomes 0x0A0B.
    static bool makeLeaf(const fs::path& d, const std::string& name, const std::string& issuer,
                         const std::string& serialHex, const std::string& usage, const std::string& where) {
        const std::string key = quote(d / (name + ".key"));
        ferry::testing::writeFile(d / (name + ".ext"),
                                  usage.empty() ? std::string("subjectKeyIdentifier=hash\n") : usage + "\n");
        const fs::path cert = d / (name + ".crt");
        if (!run("openssl req -new -newkey rsa:2048 -nodes -subj '/CN=" + name + "/O=Ferry Test' -keyout " +
                 key + " -out " + quote(d / (name + ".csr"))) ||
            !run("openssl x509 -req -in " + quote(d / (name + ".csr")) + " -CA " +
                 quote(d / (issuer + ".pem")) + " -CAkey " + quote(d / (issuer + ".key")) +
                 " -set_serial 0x" + serialHex + " -days 30 -extfile " + quote(d / (name + ".ext")) +
                 " -out " + quote(cert)))
            return false;
        // The personal store keeps the certificate with its private key.
        auto c = ferry::testing::readFile(cert), k = ferry::testing::readFile(d / (name + ".key"));
        // Certificate and private key go into one PEM file in the chosen store's MY folder.
        c.insert(c.end(), k.begin(), k.end());
        ferry::testing::writeFile(d / "stores" / where / "MY" / (name + ".pem"), c.data(), c.size());
        return true;
    }

    // Lists the offered certificates as they stand at the given moment, with root.pem passed to
    // the store.
    std::vector<win::CertificateChoice> listAt(std::int64_t when) {
        FixedClock clock(when);
        win::StoreCertificates store(clock, (dir->path() / "root.pem").string());
        return store.encryptionCertificates();
    }
    static std::vector<std::string> names(const std::vector<win::CertificateChoice>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows)
            out.push_back(text::toUtf8(r.commonName));
        // Sorted so comparisons do not depend on the order the stores are read in.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Shared by all tests of the suite and set up once in SetUpTestSuite.
    static ferry::testing::TempDir* dir;
    static bool ok;
};

ferry::testing::TempDir* Certificates::dir = nullptr;
bool Certificates::ok = false;

TEST_F(Certificates, OnlyValidKeyEnciphermentCertificatesWithATrustedChainAreOffered) {
    const std::int64_t now = std::time(nullptr);
    // alice: user store, root-signed. bob: computer store, signed by the intermediate found in that store.
    // signer: no key encipherment. nousage: no key-usage extension. selfmade: no trusted chain.
    EXPECT_EQ(names(listAt(now)), (std::vector<std::string>{"alice", "bob"}));
    // 40 days is past the 30-day validity; one day back is before the certificates were made.
    EXPECT_TRUE(listAt(now + 40 * 86400).empty()) << "expired";
    EXPECT_TRUE(listAt(now - 86400).empty()) << "not valid yet";
}

TEST_F(Certificates, RowsCarryTheColumnsAndWhatAKeyRequestNamesThemBy) {
    const std::int64_t now = std::time(nullptr);
    const auto rows = listAt(now);
    const auto alice =
        std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.commonName == u"alice"; });
    ASSERT_NE(alice, rows.end());
    EXPECT_EQ(alice->issuerName, u"Test root CA");
    EXPECT_EQ(alice->identity.serialNumber, u"0B0A") << "stored order: least significant byte first";
    EXPECT_EQ(alice->identity.storeName, u"MY");
    EXPECT_TRUE(alice->identity.currentUser);
    // The details text shows the serial in its usual order, unlike the identity above.
    EXPECT_NE(alice->details.find(u"Serial number: 0A0B"), std::u16string::npos);
    // The expiration: the date 30 days after the certificate was made (a moment before `now`).
    auto dateAt = [](std::int64_t when) {
        std::tm d{};
        const std::time_t t = static_cast<std::time_t>(when);
        ::gmtime_r(&t, &d);
        return win::expirationText(d);
    };
    // The certificate expires 30 days after it was made, a moment before now. Accepting the date
    // of 600 seconds earlier covers a day boundary falling in that gap.
    EXPECT_TRUE(alice->expiration == dateAt(now + 30 * 86400) ||
                alice->expiration == dateAt(now + 30 * 86400 - 600))
        << text::toUtf8(alice->expiration);
    const auto bob =
        std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.commonName == u"bob"; });
    ASSERT_NE(bob, rows.end());
    EXPECT_FALSE(bob->identity.currentUser);
    EXPECT_EQ(bob->issuerName, u"Test intermediate CA");

    // The key request finds alice again by these, as the certificate handler does.
    platform::CertStore store;
    // Reopens the user's personal store and matches by serial text, the way a key request names a
    // certificate.
    ASSERT_EQ(platform::certStoreProvider().openStore(u"MY", platform::CertStoreLocation::CurrentUser, store),
              S_OK);
    bool found = false;
    for (const auto& c : store.certificates)
        found |= platform::serialNumberText(c.serialNumber()) == alice->identity.serialNumber;
    EXPECT_TRUE(found);
}

TEST(CertificateColumns, ExpirationIsMonthDayYearWithoutLeadingZeros) {
    std::tm d{};
    // tm_year counts from 1900 and tm_mon from 0, so month 0 prints as 1 and month 11 as 12.
    d.tm_year = 2027 - 1900;
    d.tm_mon = 0;
    d.tm_mday = 5;
    EXPECT_EQ(win::expirationText(d), u"1/5/2027");
    d.tm_mon = 11;
    d.tm_mday = 31;
    EXPECT_EQ(win::expirationText(d), u"12/31/2027");
}

} // namespace
