// Certificate stores (PEM folders), serial numbers, serialized store elements and enveloped messages,
// checked against real certificates and the openssl command as the peer.
#include "platform/cert_store.h"
#include "platform/event_log.h"

#include "support/test_certs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

namespace fs = std::filesystem;
using namespace ferry::platform;
using ferry::testing::quote;
using ferry::testing::run;

namespace {

// The suite makes three certificates once with openssl and shares them across tests; the third is
// made without a key usage extension. SetUp stops each test early if openssl produced nothing.
class CertStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new ferry::testing::TempDir();
        // The serial "-0x5FFF" is negative, so its DER integer is the two's complement A0 01, as
        // the first case of SerialNumberIsStoredLeastSignificantByteFirst expects.
        a = ferry::testing::makeCert(dir->path(), "alice", "-0x5FFF", true);
        b = ferry::testing::makeCert(dir->path(), "bob", "0x1A0", true);
        n = ferry::testing::makeCert(dir->path(), "nokeyusage", "0xA001", false);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(a.cert.empty() || b.cert.empty() || n.cert.empty())
            << "openssl could not make certificates";
    }

    // Reads the DER form of a test certificate from the suite directory.
    static Certificate load(const ferry::testing::TestCert& c) {
        return Certificate::fromDer(ferry::testing::certDer(c, dir->path()));
    }
    // A store holding the certificate with its key, as the personal store has it.
    static CertStore storeWithKey(const ferry::testing::TestCert& c) {
        fs::path root = dir->path() / ("store-" + c.cert.stem().string());
        fs::create_directories(root / "user" / "MY");
        fs::copy_file(c.combined, root / "user" / "MY" / "cert.pem", fs::copy_options::overwrite_existing);
        // The variable points the provider at this root only for the openStore call, and is
        // cleared again so later tests see the default location.
        setenv("FERRY_CERTSTORE_DIR", root.c_str(), 1);
        CertStore store;
        SystemCertStoreProvider().openStore(u"MY", CertStoreLocation::CurrentUser, store);
        unsetenv("FERRY_CERTSTORE_DIR");
        return store;
    }

    static inline ferry::testing::TempDir* dir = nullptr;
    static inline ferry::testing::TestCert a, b, n;
};

TEST_F(CertStoreTest, SerialNumberIsStoredLeastSignificantByteFirst) {
    struct Case {
        const ferry::testing::TestCert* cert;
        ByteBuffer stored;
        const char16_t* text;
    } cases[] = {
        {&a, {0x01, 0xA0}, u"01A0"},         // DER integer A0 01 (as the platform keeps it: reversed)
        {&b, {0xA0, 0x01}, u"A001"},         // DER integer 01 A0
        {&n, {0x01, 0xA0, 0x00}, u"01A000"}, // DER integer 00 A0 01: the sign byte stays
    };
    for (const Case& c : cases) {
        Certificate cert = load(*c.cert);
        ASSERT_FALSE(cert.empty());
        EXPECT_EQ(cert.serialNumber(), c.stored) << c.cert->cert;
        EXPECT_EQ(serialNumberText(cert.serialNumber()), c.text);
    }
    // Each byte prints as two upper-case hex digits in stored order, leading zero kept.
    EXPECT_EQ(serialNumberText(ByteBuffer{0x0F, 0xAB}), u"0FAB");
}

TEST_F(CertStoreTest, KeyUsageExtensionIsDetected) {
    EXPECT_TRUE(load(a).hasKeyUsageExtension());
    EXPECT_FALSE(load(n).hasKeyUsageExtension());
    // A default-constructed Certificate reports no key usage.
    EXPECT_FALSE(Certificate().hasKeyUsageExtension());
    // A short byte string that is not a certificate gives an empty Certificate rather than an
    // error.
    EXPECT_TRUE(Certificate::fromDer(ByteBuffer{0x30, 0x03, 0x02, 0x01, 0x01}).empty());
}

TEST_F(CertStoreTest, SerializedStoreElementYieldsCertificateProperty) {
    const ByteBuffer der = ferry::testing::certDer(a, dir->path());
    // Each property is three little-endian 32-bit words (id, 1, claimed length) followed by the
    // value. prop(3, thumb, 20) is 12 + 20 = 32 bytes.
    auto prop = [](std::uint32_t id, const ByteBuffer& value, std::uint32_t claimed) {
        ByteBuffer p;
        for (std::uint32_t w : {id, 1u, claimed})
            for (int i = 0; i < 4; ++i)
                p.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        p.insert(p.end(), value.begin(), value.end());
        return p;
    };
    auto cat = [](ByteBuffer x, const ByteBuffer& y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    const ByteBuffer thumb(20, 0xAB);
    const ByteBuffer good = cat(prop(3, thumb, 20), prop(32, der, static_cast<std::uint32_t>(der.size())));
    struct Case {
        const char* what;
        ByteBuffer blob;
        bool ok;
    } cases[] = {
        {"certificate after another property", good, true},
        {"certificate only", prop(32, der, static_cast<std::uint32_t>(der.size())), true},
        {"trailing bytes after the certificate", cat(good, ByteBuffer{1, 2, 3}), true},
        {"no certificate property", prop(3, thumb, 20), false},
        {"empty", {}, false},
        {"header cut short", ByteBuffer(good.begin(), good.begin() + 7), false},
        {"certificate cut short", ByteBuffer(good.begin(), good.end() - 1), false},
        {"length beyond the blob", prop(32, der, 0xFFFFFFFFu), false},
        {"earlier property too long", cat(prop(3, thumb, 0xFFFFFFF0u), prop(32, der, 10)), false},
        {"empty certificate property", prop(32, {}, 0), false},
    };
    for (const Case& c : cases) {
        ByteBuffer out;
        EXPECT_EQ(certificateFromSerializedElement(c.blob, out), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(out, der) << c.what;
        }
    }
}

TEST(CertStoreName, NamesNeverActAsPaths) {
    // Dots inside a name are allowed; empty, "." and "..", any slash or backslash, and an embedded
    // NUL are refused. openStore refuses such a name with E_INVALIDARG before touching the file
    // system.
    for (std::u16string_view ok : {u"MY", u"Vaultmere Removable Storage", u"a.b", u"..a"})
        EXPECT_TRUE(isValidStoreName(ok)) << std::string(ok.begin(), ok.end());
    for (std::u16string_view bad : {u"", u".", u"..", u"../MY", u"a/b", u"a\\b", u"/etc"})
        EXPECT_FALSE(isValidStoreName(bad)) << std::string(bad.begin(), bad.end());
    EXPECT_FALSE(isValidStoreName(std::u16string_view(u"MY\0x", 4)));
    CertStore store;
    EXPECT_EQ(SystemCertStoreProvider().openStore(u"../../etc", CertStoreLocation::CurrentUser, store),
              E_INVALIDARG);
}

TEST_F(CertStoreTest, PemFoldersMakeTheStoresOfEachLocation) {
    ferry::testing::TempDir root;
    fs::create_directories(root.path() / "user" / "MY");
    fs::create_directories(root.path() / "machine" / "Other Store");
    // Only .pem and .crt files are read: notes.txt holds a valid certificate yet is not loaded,
    // and junk.pem is skipped without failing the store.
    fs::copy_file(a.combined, root.path() / "user" / "MY" / "a.pem");
    fs::copy_file(b.cert, root.path() / "user" / "MY" / "b.crt");
    ferry::testing::writeFile(root.path() / "user" / "MY" / "notes.txt", a.certText());
    ferry::testing::writeFile(root.path() / "user" / "MY" / "junk.pem", "not a certificate");
    // A key that belongs to none of the file's certificates is not attached.
    ferry::testing::writeFile(
        root.path() / "machine" / "Other Store" / "n.pem", n.certText() + [&] {
            auto k = ferry::testing::readFile(a.key);
            return std::string(k.begin(), k.end());
        }());
    setenv("FERRY_CERTSTORE_DIR", root.path().c_str(), 1);

    SystemCertStoreProvider provider;
    CertStore my;
    ASSERT_EQ(provider.openStore(u"my", CertStoreLocation::CurrentUser, my), S_OK); // names ignore case
    ASSERT_EQ(my.certificates.size(), 2u);
    // a.pem holds the certificate with its matching key, so the key is attached; b.crt holds the
    // certificate alone.
    EXPECT_EQ(my.certificates[0].der(), load(a).der());
    EXPECT_TRUE(my.certificates[0].hasPrivateKey());
    EXPECT_EQ(my.certificates[1].der(), load(b).der());
    EXPECT_FALSE(my.certificates[1].hasPrivateKey());

    CertStore other;
    ASSERT_EQ(provider.openStore(u"Other Store", CertStoreLocation::LocalMachine, other), S_OK);
    ASSERT_EQ(other.certificates.size(), 1u);
    EXPECT_FALSE(other.certificates[0].hasPrivateKey());

    CertStore missing;
    // A store folder missing for a location opens successfully as an empty store.
    EXPECT_EQ(provider.openStore(u"Other Store", CertStoreLocation::CurrentUser, missing), S_OK);
    EXPECT_TRUE(missing.certificates.empty());
    unsetenv("FERRY_CERTSTORE_DIR");
}

// --- Enveloped messages -----------------------------------------------------------------------------------

struct Pkcs7Deleter {
    // Lets unique_ptr release a PKCS7 structure with PKCS7_free.
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Deleter>;

// d2i_PKCS7 advances p past what it read and returns null on failure, which leaves the pointer
// empty.
Pkcs7Ptr parse(const ByteBuffer& der) {
    const unsigned char* p = der.data();
    return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// i2d_PKCS7 allocates the output itself; a length of 0 or less yields an empty buffer, and the
// allocation is freed either way.
ByteBuffer toDer(PKCS7* p7) {
    unsigned char* der = nullptr;
    int len = i2d_PKCS7(p7, &der);
    ByteBuffer out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// The first call with a null output asks for the largest possible size, and the second does the
// work. The buffer is trimmed to the actual length, since a decrypted key is shorter than the
// modulus, and a failure returns an empty buffer.
ByteBuffer rsaPkcs1(EVP_PKEY* key, bool encrypt, const ByteBuffer& in) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
    (encrypt ? EVP_PKEY_encrypt_init : EVP_PKEY_decrypt_init)(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    auto op = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    std::size_t len = 0;
    op(ctx.get(), nullptr, &len, in.data(), in.size());
    ByteBuffer out(len);
    if (op(ctx.get(), out.data(), &len, in.data(), in.size()) != 1)
        return {};
    out.resize(len);
    return out;
}

// 24 base64 characters plus a terminating zero byte make 25 content bytes.
ByteBuffer content25() {
    const std::string text = "AAECAwQFBgcICQoLDA0ODw==";
    ByteBuffer c(text.begin(), text.end());
    c.push_back(0);
    return c;
}

TEST_F(CertStoreTest, OpensslOpensOurMessageForEveryRecipient) {
    const ByteBuffer content = content25();
    ByteBuffer message;
    ASSERT_EQ(encryptEnvelopedMessage({load(a), load(b)}, content, message), S_OK);

    Pkcs7Ptr p7 = parse(message);
    ASSERT_TRUE(p7 && PKCS7_type_is_enveloped(p7.get()));
    PKCS7_ENVELOPE* env = p7->d.enveloped;
    // Our message uses RC4 for the content and marks it as plain data.
    EXPECT_EQ(OBJ_obj2nid(env->enc_data->algorithm->algorithm), NID_rc4);
    EXPECT_EQ(OBJ_obj2nid(env->enc_data->content_type), NID_pkcs7_data);
    ASSERT_EQ(sk_PKCS7_RECIP_INFO_num(env->recipientinfo), 2);
    // The content key is 128 bits.
    CertStore withKey = storeWithKey(a);
    ASSERT_EQ(withKey.certificates.size(), 1u);
    int matched = 0;
    // Only a's entry is unwrapped with a's private key, and the transported key must come out as
    // 16 bytes.
    for (int i = 0; i < 2; ++i) {
        const PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(env->recipientinfo, i);
        if (ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, X509_get0_serialNumber(load(a).x509())) != 0)
            continue;
        const ByteBuffer ek(ri->enc_key->data, ri->enc_key->data + ri->enc_key->length);
        EXPECT_EQ(rsaPkcs1(withKey.certificates[0].privateKey(), false, ek).size(), 16u);
        ++matched;
    }
    EXPECT_EQ(matched, 1);

    const fs::path in = dir->path() / "ours.der";
    ferry::testing::writeFile(in, message.data(), message.size());
    for (const auto* who : {&a, &b}) {
        const fs::path out = dir->path() / "ours.out";
        fs::remove(out);
        // openssl loads the legacy provider because it offers RC4. Both recipients must recover
        // the exact content from our message.
        ASSERT_TRUE(run("openssl cms -decrypt -inform DER -binary -provider legacy -provider default -in " +
                        quote(in) + " -recip " + quote(who->cert) + " -inkey " + quote(who->key) + " -out " +
                        quote(out)))
            << who->cert;
        EXPECT_EQ(ferry::testing::readFile(out), content);
    }
    // An empty recipient list or empty content returns E_INVALIDARG.
    EXPECT_EQ(encryptEnvelopedMessage({}, content, message), E_INVALIDARG);
    EXPECT_EQ(encryptEnvelopedMessage({load(a)}, {}, message), E_INVALIDARG);
}

TEST_F(CertStoreTest, OpensslMessageOpensWithTheRecipientsKeyOnly) {
    const ByteBuffer content = content25();
    const fs::path plain = dir->path() / "peer.in";
    const fs::path msg = dir->path() / "peer.der";
    ferry::testing::writeFile(plain, content.data(), content.size());
    ASSERT_TRUE(run("openssl cms -encrypt -rc4 -binary -outform DER -provider legacy -provider default -in " +
                    quote(plain) + " -out " + quote(msg) + " " + quote(a.cert)));
    const ByteBuffer message = ferry::testing::readFile(msg);

    CertStore storeB = storeWithKey(b);
    CertStore storeA = storeWithKey(a);
    ferry::SecureBuffer out;
    const CertStore* onlyB[] = {&storeB};
    // b's key cannot open a message made only for a, so the result is E_FAIL. The next list shows
    // a null entry is passed over and a later store holding a's key still succeeds.
    EXPECT_EQ(decryptEnvelopedMessage(onlyB, message, out), E_FAIL);
    const CertStore* both[] = {&storeB, nullptr, &storeA};
    ASSERT_EQ(decryptEnvelopedMessage(both, message, out), S_OK);
    EXPECT_EQ(ByteBuffer(out.begin(), out.end()), content);
}

// Messages whose RC4 key has another length than ours, or a salt in the algorithm parameters (the key
// is then the transported key followed by the salt).
TEST_F(CertStoreTest, RecipientsAcceptTheKeyLengthAndSaltTheMessageCarries) {
    const ByteBuffer content = content25();
    CertStore store = storeWithKey(a);
    ASSERT_EQ(store.certificates.size(), 1u);
    struct Case {
        std::size_t keyLength;
        std::size_t saltLength;
        int paramType;
    } cases[] = {{5, 11, V_ASN1_OCTET_STRING},
                 {5, 0, V_ASN1_NULL},
                 {32, 0, V_ASN1_UNDEF},
                 {16, 0, V_ASN1_OCTET_STRING}};
    for (const Case& c : cases) {
        // Each case starts from a real message and replaces three parts: the recipient's wrapped
        // key, the ciphertext, and the algorithm parameters. With a 5-byte key and 11-byte salt,
        // RC4 runs with the 16-byte concatenation.
        ByteBuffer base;
        ASSERT_EQ(encryptEnvelopedMessage({load(a)}, content, base), S_OK);
        Pkcs7Ptr p7 = parse(base);
        ASSERT_TRUE(p7);
        ByteBuffer key(c.keyLength), salt(c.saltLength);
        RAND_bytes(key.data(), static_cast<int>(key.size()));
        if (!salt.empty())
            RAND_bytes(salt.data(), static_cast<int>(salt.size()));
        ByteBuffer rc4Key = key;
        rc4Key.insert(rc4Key.end(), salt.begin(), salt.end());

        std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> rc4(EVP_CIPHER_fetch(nullptr, "RC4", nullptr),
                                                                    EVP_CIPHER_free);
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        ASSERT_TRUE(rc4);
        EVP_EncryptInit_ex2(ctx.get(), rc4.get(), nullptr, nullptr, nullptr);
        // The key length is set between the two init calls, after the cipher is chosen and before
        // the key is given, so RC4 takes a length other than its default.
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(rc4Key.size()));
        EVP_EncryptInit_ex2(ctx.get(), nullptr, rc4Key.data(), nullptr, nullptr);
        ByteBuffer enc(content.size());
        int len = 0;
        // RC4 is a stream cipher, so one update yields all the ciphertext and len equals the
        // content size; no final call is needed.
        EVP_EncryptUpdate(ctx.get(), enc.data(), &len, content.data(), static_cast<int>(content.size()));

        PKCS7_ENVELOPE* env = p7->d.enveloped;
        const ByteBuffer wrapped = rsaPkcs1(X509_get0_pubkey(load(a).x509()), true, key);
        ASN1_OCTET_STRING_set(sk_PKCS7_RECIP_INFO_value(env->recipientinfo, 0)->enc_key, wrapped.data(),
                              static_cast<int>(wrapped.size()));
        ASN1_OCTET_STRING_set(env->enc_data->enc_data, enc.data(), len);
        void* param = nullptr;
        // Only the octet-string cases carry the salt, and the 16-byte case carries an empty one.
        // The NULL and absent-parameter cases pass no value.
        if (c.paramType == V_ASN1_OCTET_STRING) {
            ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(os, salt.data(), static_cast<int>(salt.size()));
            param = os;
        }
        X509_ALGOR_set0(env->enc_data->algorithm, OBJ_nid2obj(NID_rc4), c.paramType, param);

        const CertStore* stores[] = {&store};
        ferry::SecureBuffer out;
        ASSERT_EQ(decryptEnvelopedMessage(stores, toDer(p7.get()), out), S_OK)
            << c.keyLength << "+" << c.saltLength;
        EXPECT_EQ(ByteBuffer(out.begin(), out.end()), content);
    }
}

TEST_F(CertStoreTest, DamagedMessagesFailCleanly) {
    ByteBuffer message;
    ASSERT_EQ(encryptEnvelopedMessage({load(a)}, content25(), message), S_OK);
    CertStore store = storeWithKey(a);
    const CertStore* stores[] = {&store};
    ferry::SecureBuffer out;
    // Every truncation from 0 to one byte short must give E_FAIL and leave the output empty.
    for (std::size_t len = 0; len < message.size(); ++len) {
        ASSERT_EQ(decryptEnvelopedMessage(stores, std::span(message.data(), len), out), E_FAIL) << len;
        ASSERT_TRUE(out.empty());
    }
    ByteBuffer flipped = message;
    flipped[flipped.size() / 2] ^= 0x55;
    decryptEnvelopedMessage(stores, flipped, out); // either outcome, but no crash
    ByteBuffer notEnveloped = ferry::testing::certDer(a, dir->path());
    // A certificate parses as DER but is not an enveloped message, and is refused with E_FAIL.
    EXPECT_EQ(decryptEnvelopedMessage(stores, notEnveloped, out), E_FAIL);
}

// Only the first entry naming a certificate is tried: a message crowded with damaged copies of the entry
// fails after one private-key operation instead of thousands.
TEST_F(CertStoreTest, OnlyTheFirstEntryNamingTheCertificateIsTried) {
    ByteBuffer message;
    ASSERT_EQ(encryptEnvelopedMessage({load(a)}, content25(), message), S_OK);
    Pkcs7Ptr p7 = parse(message);
    ASSERT_TRUE(p7);
    STACK_OF(PKCS7_RECIP_INFO)* entries = p7->d.enveloped->recipientinfo;
    // 1000 damaged copies of the only entry are put in front of it.
    for (int i = 0; i < 1000; ++i) {
        auto* copy = static_cast<PKCS7_RECIP_INFO*>(
            ASN1_item_dup(ASN1_ITEM_rptr(PKCS7_RECIP_INFO), sk_PKCS7_RECIP_INFO_value(entries, 0)));
        ASSERT_NE(copy, nullptr);
        // Damaged so that it sorts before the good entry in the encoded set.
        unsigned char* key = copy->enc_key->data;
        // Leading zero bytes are skipped so the decrement lowers the key's value without wrapping
        // a zero to 0xFF, which would sort the copy after the good entry.
        while (*key == 0)
            ++key;
        --*key;
        sk_PKCS7_RECIP_INFO_insert(entries, copy, 0);
    }
    CertStore store = storeWithKey(a);
    const CertStore* stores[] = {&store};
    ferry::SecureBuffer out;
    EXPECT_EQ(decryptEnvelopedMessage(stores, toDer(p7.get()), out), E_FAIL);
}

TEST(EventLogText, CarriesTheIdAndInsertionStrings) {
    // The text is "event", the id and a colon; an insertion string follows after a space, and with
    // none the text ends at the colon.
    EXPECT_EQ(eventLogText(128, {u"01A0"}), "event 128: 01A0");
    EXPECT_EQ(eventLogText(7, {}), "event 7:");
}

} // namespace
