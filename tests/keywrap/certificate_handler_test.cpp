// Certificate key wrapping with real certificates (made by the openssl command), real PEM stores in a
// temporary folder, registry-installed certificates, and the openssl command as the peer that opens our
// messages and makes messages we must open.
#include "keywrap/certificate_handler.h"
#include "keywrap/rs_key_handler.h"

#include "keywrap_test_support.h"
#include "platform/registry.h"
#include "support/temp_folder.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <cstdlib>
#include <memory>

using ferry::keywrap::CRSKeyHandler;
using ferry::keywrap::CRSKHCertificateHandler;

namespace fs = std::filesystem;
using ferry::testing::quote;
using ferry::testing::run;
using kwtest::ascii;
using kwtest::certificateEntry;
using kwtest::CertSelection;
using kwtest::request;
using kwtest::sequence;
using kwtest::utf16le;

namespace {

// The two FEK sizes that the tests wrap. OpensslMessageOpensThroughTheKeyHandler splits kFek32
// into two 16-byte halves to build its "hash" attribute.
const ByteBuffer kFek16 = sequence(0x00, 16);
const ByteBuffer kFek32 = sequence(0x40, 32);
const ByteBuffer kIv = sequence(0xA0, 16);

// The certificates and PEM store folders are built once for the whole suite. Each test then points
// FERRY_CERTSTORE_DIR at them and collects event-log entries in a fresh RecordingEventLog.
class CertificateWrapping : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new ferry::testing::TempDir();
        const fs::path& d = dir->path();
        alice = ferry::testing::makeCert(d, "alice", "-0x5FFF", true); // stored serial 01 A0
        bob = ferry::testing::makeCert(d, "bob", "0x1A0", true);       // stored serial A0 01
        carol = ferry::testing::makeCert(d, "carol", "0x77", true);    // nobody holds her key
        plain = ferry::testing::makeCert(d, "plain", "0x99", false);   // no key-usage extension
        // The folders are laid out as stores/<user|machine>/<store name>. The last field of a
        // CertSelection picks the side: 1 for the user's folder and 0 for the computer's, as the
        // store cases below show.
        fs::create_directories(d / "stores" / "user" / "MY");
        fs::create_directories(d / "stores" / "user" / "Recipients");
        fs::create_directories(d / "stores" / "user" / "Alice");
        // The "Alice" store holds only alice's certificate, so the serial cases in
        // SerialTextIsStoredByteOrderInUpperCase can match nothing else.
        fs::copy_file(alice.cert, d / "stores" / "user" / "Alice" / "alice.pem");
        fs::create_directories(d / "stores" / "machine" / "MY");
        fs::create_directories(d / "stores" / "machine" / "Machine Store");
        // The combined files go into the MY folders. The decrypting tests rely on these as the
        // places that hold alice's and bob's keys, for the user and the computer respectively.
        fs::copy_file(alice.combined, d / "stores" / "user" / "MY" / "alice.pem");
        fs::copy_file(bob.combined, d / "stores" / "machine" / "MY" / "bob.pem");
        // Recipients holds all four certificates, including plain. A plain selection therefore
        // finds a certificate, and fails only because plain has no key-usage extension.
        for (const auto* c : {&alice, &bob, &carol, &plain})
            fs::copy_file(c->cert, d / "stores" / "user" / "Recipients" / c->cert.filename());
        // The machine's "Machine Store" holds only bob. Selecting the same name on the user side
        // (flag 1) finds an empty folder.
        fs::copy_file(bob.cert, d / "stores" / "machine" / "Machine Store" / "bob.pem");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // An empty certificate path means makeCert could not make the certificate with openssl. Every
    // test stops here in that case instead of failing further on.
    void SetUp() override {
        ASSERT_FALSE(alice.cert.empty() || bob.cert.empty() || carol.cert.empty() || plain.cert.empty())
            << "openssl could not make certificates";
        // This points certificate-store lookups at the temporary folder. TearDown clears it again.
        test_support::setEnvironment("FERRY_CERTSTORE_DIR", (dir->path() / "stores").string().c_str());
        // A new log per test means each event count below starts from zero.
        events = std::make_shared<kwtest::RecordingEventLog>();
        ferry::platform::setEventLog(events);
    }
    void TearDown() override {
        // The log is detached before it is destroyed, so later tests do not record into it.
        ferry::platform::setEventLog(nullptr);
        test_support::setEnvironment("FERRY_CERTSTORE_DIR", nullptr);
    }

    // The request holds one certificate entry, and the IV is always kIv. The XML is returned even
    // when createXML fails, so callers can still count recipients, which gives -1 for a missing
    // message.
    static ByteBuffer wrap(const std::vector<CertSelection>& selections, const ByteBuffer& fek,
                           HRESULT expected = S_OK) {
        ByteBuffer xml;
        EXPECT_EQ(CRSKeyHandler().createXML(xml, request({certificateEntry(selections)}), fek, kIv, 0),
                  expected);
        return xml;
    }
    // The DER message inside the Certificate element.
    static ByteBuffer message(const ByteBuffer& xml) {
        // Only the text between the first rc4 wrappedkey tags is decoded. Each XML here carries a
        // single Certificate element.
        const std::string text = ascii(xml);
        return kwtest::unbase64(kwtest::between(text, "<wrappedkey method=\"rc4\">", "</wrappedkey>"));
    }
    // The DER is parsed as PKCS#7. The function returns -1 when parsing fails or the type is not
    // enveloped data, which keeps a failed wrap distinct from a count of 1. PKCS7_free accepts a
    // null pointer.
    static int recipientCount(const ByteBuffer& der) {
        const unsigned char* p = der.data();
        PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
        const int n = p7 != nullptr && PKCS7_type_is_enveloped(p7)
                          ? sk_PKCS7_RECIP_INFO_num(p7->d.enveloped->recipientinfo)
                          : -1;
        PKCS7_free(p7);
        return n;
    }

    // These static members are shared by every test in the suite and are set only in
    // SetUpTestSuite.
    static inline ferry::testing::TempDir* dir = nullptr;
    static inline ferry::testing::TestCert alice, bob, carol, plain;
    std::shared_ptr<kwtest::RecordingEventLog> events;
};

// Only "01A0" matches the bytes stored for alice (01 A0). The reversed text, the lower-case text
// and the text without its leading zero all fail with E_FAIL.
TEST_F(CertificateWrapping, SerialTextIsStoredByteOrderInUpperCase) {
    struct Case {
        const char16_t* serial;
        bool found;
    } cases[] = {{u"01A0", true}, {u"A001", false}, {u"01a0", false}, {u"1A0", false}};
    for (const Case& c : cases) {
        const ByteBuffer xml = wrap({{c.serial, u"Alice", 1}}, kFek16, c.found ? S_OK : E_FAIL);
        EXPECT_EQ(recipientCount(message(xml)) == 1, c.found) << ascii(xml);
    }
    // Each of the three misses logs one event.
    EXPECT_EQ(events->events.size(), 3u);
}

// DEAD matches no certificate. It is skipped, and alice and bob still become the two recipients of
// one message.
TEST_F(CertificateWrapping, MissingRecipientIsSkippedAndReported) {
    const ByteBuffer xml =
        wrap({{u"01A0", u"Recipients", 1}, {u"DEAD", u"Recipients", 1}, {u"A001", u"Recipients", 1}}, kFek16);
    const std::string text = ascii(xml);
    // When the first and last positions are equal there is at most one element, and the next check
    // proves there is one.
    EXPECT_EQ(text.find("<Certificate"), text.rfind("<Certificate")); // one element for all recipients
    EXPECT_NE(text.find("<Certificate hashmethod=\"kdf2\"><wrappedkey method=\"rc4\">"), std::string::npos);
    EXPECT_EQ(recipientCount(message(xml)), 2);
    ASSERT_EQ(events->events.size(), 1u);
    const auto& e = events->events[0];
    EXPECT_EQ(e.source, u"Removable Storage Service");
    EXPECT_EQ(e.id, 128u);
    EXPECT_EQ(e.category, 0);
    EXPECT_EQ(e.strings, std::vector<wstring16>{u"DEAD"});
    // The Base64 of the message is far longer than a line and carries no line break.
    const std::string b64 = kwtest::between(text, "<wrappedkey method=\"rc4\">", "</wrappedkey>");
    // 76 characters is the usual MIME line length. The message's Base64 is longer than that and
    // must still be written unbroken.
    EXPECT_GT(b64.size(), 76u);
    EXPECT_EQ(b64.find_first_of("\r\n"), std::string::npos);
}

TEST_F(CertificateWrapping, CertificatesNeedAKeyUsageExtensionAndTheRightStore) {
    struct Case {
        const char* what;
        CertSelection selection;
        bool found;
    } cases[] = {
        {"no key-usage extension", {u"9900", u"Recipients", 1}, false},
        {"computer's store", {u"A001", u"Machine Store", 0}, true},
        {"user's store of that name is empty", {u"A001", u"Machine Store", 1}, false},
        {"store name that is a path", {u"A001", u"../machine/Machine Store", 0}, false},
    };
    for (const Case& c : cases) {
        // A miss is reported with exactly one event, so "no events" is the same as "found". The
        // log is cleared after each case to keep the cases independent.
        wrap({c.selection}, kFek16, c.found ? S_OK : E_FAIL);
        EXPECT_EQ(events->events.empty(), c.found) << c.what;
        events->events.clear();
    }
}

TEST_F(CertificateWrapping, OpensslOpensTheCertificateMessage) {
    for (const ByteBuffer* fek : {&kFek16, &kFek32}) {
        const ByteBuffer der = message(wrap({{u"01A0", u"Recipients", 1}}, *fek));
        // These lines check that the message we write can be opened by openssl with alice's key.
        // RC4 is offered only by OpenSSL's legacy provider, so both providers are loaded.
        const fs::path in = dir->path() / "ours.der", out = dir->path() / "ours.out";
        ferry::testing::writeFile(in, der.data(), der.size());
        // The output file is removed first, so a file left by the previous FEK cannot satisfy the
        // check.
        fs::remove(out);
        ASSERT_TRUE(run("openssl cms -decrypt -inform DER -binary -provider legacy -provider default -in " +
                        quote(in) + " -recip " + quote(alice.cert) + " -inkey " + quote(alice.key) +
                        " -out " + quote(out)));
        // The Base64 text of the FEK and one NUL byte: 25 or 45 bytes.
        const std::string text = kwtest::base64(*fek);
        ByteBuffer expected(text.begin(), text.end());
        expected.push_back(0);
        EXPECT_EQ(ferry::testing::readFile(out), expected);
        // 16 bytes encode to 24 Base64 characters, plus the NUL gives 25. 32 bytes encode to 44
        // characters, giving 45.
        EXPECT_EQ(expected.size(), fek->size() == 16 ? 25u : 45u);
    }
}

// This is the reverse direction: openssl encrypts the same content (Base64 of the FEK plus one
// NUL) to alice's certificate, and the key handler must open it.
TEST_F(CertificateWrapping, OpensslMessageOpensThroughTheKeyHandler) {
    std::string content = kwtest::base64(kFek32);
    content.push_back('\0');
    const fs::path in = dir->path() / "peer.in", out = dir->path() / "peer.der";
    ferry::testing::writeFile(in, content);
    ASSERT_TRUE(run("openssl cms -encrypt -rc4 -binary -outform DER -provider legacy -provider default -in " +
                    quote(in) + " -out " + quote(out) + " " + quote(alice.cert)));
    // The "hash" attribute is the Base64 of a 32-byte KDF2, with Z as the first 16 FEK bytes and P
    // as the last 16. It is built by hand here to match what the handler checks.
    const std::string xml = "<WrappedKeys iv=\"" + kwtest::base64(kIv) + "\" hash=\"" +
                            kwtest::base64(kwtest::kdf2(ByteBuffer(kFek32.begin(), kFek32.begin() + 16),
                                                        ByteBuffer(kFek32.begin() + 16, kFek32.end()), 32)) +
                            "\"><Certificate hashmethod=\"kdf2\"><wrappedkey method=\"rc4\">" +
                            kwtest::base64(ferry::testing::readFile(out)) +
                            "</wrappedkey></Certificate></WrappedKeys>\r\n";
    ByteBuffer iv;
    ferry::SecureBuffer fek, success;
    // The request is empty because the certificate path needs no entry in it. The success buffer
    // stays empty.
    ASSERT_EQ(CRSKeyHandler().decryptKeyFromXML(utf16le(xml), request({}), iv, fek, success), S_OK);
    EXPECT_EQ(ByteBuffer(fek.begin(), fek.end()), kFek32);
    EXPECT_EQ(iv, kIv);
    EXPECT_TRUE(success.empty());
}

TEST_F(CertificateWrapping, PasswordsAreTriedBeforeTheCertificate) {
    ByteBuffer xml;
    const auto req =
        request({kwtest::passwordEntry({u"pw"}), certificateEntry({{u"A001", u"Recipients", 1}})});
    // The final argument 1 differs from wrap's 0. The element order is checked below.
    ASSERT_EQ(CRSKeyHandler().createXML(xml, req, kFek16, kIv, 1), S_OK);
    const std::string text = ascii(xml);
    EXPECT_LT(text.find("<Password"), text.find("<Certificate"));
    // Only bob's key (in the computer's personal store) is available; the typed password is wrong.
    ByteBuffer iv;
    ferry::SecureBuffer fek, success;
    // The wrong password does not stop the unwrap, because bob's key in the computer's personal
    // store opens the Certificate element.
    ASSERT_EQ(CRSKeyHandler().decryptKeyFromXML(xml, kwtest::passwordRequest({u"wrong"}), iv, fek, success),
              S_OK);
    EXPECT_EQ(ByteBuffer(fek.begin(), fek.end()), kFek16);
    // And without a password at all, as the default keys.
    ferry::SecureBuffer fek2, success2;
    ASSERT_EQ(CRSKeyHandler().attemptDefaultKeys(xml, request({}), iv, fek2, success2), S_OK);
    EXPECT_EQ(ByteBuffer(fek2.begin(), fek2.end()), kFek16);
}

// carol's certificate is in Recipients, so wrapping succeeds, but no store holds her key.
TEST_F(CertificateWrapping, MessageForAnAbsentKeyFails) {
    const ByteBuffer xml = wrap({{u"77", u"Recipients", 1}}, kFek16); // carol: no key anywhere
    ByteBuffer iv;
    ferry::SecureBuffer fek, success;
    EXPECT_EQ(CRSKHCertificateHandler().decryptKeyFromXML(xml, {}, iv, fek, success), E_FAIL);
    EXPECT_EQ(CRSKeyHandler().attemptDefaultKeys(xml, request({}), iv, fek, success), E_FAIL);
    EXPECT_TRUE(fek.empty());
    // A message that opens but whose content does not verify against "hash".
    std::string tampered = ascii(wrap({{u"01A0", u"Recipients", 1}}, kFek16));
    const std::size_t h = tampered.find("hash=\"") + 6;
    // Changing the first Base64 character of "hash" leaves the message openable. That case fails
    // with RSKH_NO_KEY, which is distinct from the E_FAIL returned for a message that cannot be
    // opened.
    tampered[h] = tampered[h] == 'A' ? 'B' : 'A';
    EXPECT_EQ(CRSKHCertificateHandler().decryptKeyFromXML(utf16le(tampered), {}, iv, fek, success),
              RSKH_NO_KEY);
}

TEST_F(CertificateWrapping, RegistryInstalledCertificateIsARecipient) {
    auto reg = std::make_shared<ferry::platform::MemoryRegistry>();
    const std::u16string key =
        u"SOFTWARE\\Microsoft\\SystemCertificates\\Vaultmere Removable Storage\\certificates\\"
        u"0123456789ABCDEF0123456789ABCDEF01234567";
    ASSERT_EQ(reg->createKey(ferry::platform::RegHive::CurrentUser, key, ferry::platform::RegAccessReadWrite),
              S_OK);
    // A serialized store element as the policy block carries it: a property before the certificate
    // (id 32), the whole 2000-byte area written.
    const ByteBuffer der = ferry::testing::certDer(bob, dir->path());
    // The blob starts with a property element: three little-endian words 3, 1, 20, followed by 20
    // bytes of 0xAB. The certificate element comes next, with header words 32, 1 and the DER
    // length, then the DER itself. Zero padding fills the rest up to 2000 bytes.
    ByteBuffer blob = {3, 0, 0, 0, 1, 0, 0, 0, 20, 0, 0, 0};
    blob.resize(blob.size() + 20, 0xAB);
    for (std::uint32_t w : {32u, 1u, static_cast<std::uint32_t>(der.size())})
        for (int i = 0; i < 4; ++i)
            blob.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    blob.insert(blob.end(), der.begin(), der.end());
    blob.resize(2000, 0);
    ASSERT_EQ(reg->setValue(ferry::platform::RegHive::CurrentUser, key, u"Blob",
                            ferry::platform::RegValue::binary(blob)),
              S_OK);
    // The in-memory registry is installed only around the wrap call. It is put back before the
    // checks, which do not stop the test early.
    auto previous = ferry::platform::registry();
    ferry::platform::setRegistry(reg);
    const ByteBuffer xml = wrap({{u"A001", u"Vaultmere Removable Storage", 1}}, kFek16);
    ferry::platform::setRegistry(previous);
    // bob is found through the registry store name alone, because no folder of that name exists
    // under stores.
    EXPECT_EQ(recipientCount(message(xml)), 1);
    EXPECT_TRUE(events->events.empty());
}

} // namespace
