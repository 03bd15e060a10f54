// The handler base: key derivation, verification hash and AES-ECB, checked against an independent
// implementation (OpenSSL) and the worked examples of the format.
#include "keywrap/key_handler_base.h"

#include "keywrap_test_support.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <memory>

using ferry::keywrap::CRSKeyHandlerBase;

using kwtest::bytes;
using kwtest::sequence;
using kwtest::utf16le;

namespace {

// The output is lower-case, with two digits per byte and the high nibble first, matching the
// Python hex strings below.
std::string hex(const ByteBuffer& b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t x : b) {
        out.push_back(kDigits[x >> 4]);
        out.push_back(kDigits[x & 15]);
    }
    return out;
}

// The length of the key buffer sets how many bytes generateAESPassword derives.
ByteBuffer derive(const ByteBuffer& source, std::size_t length, int hashChoice) {
    ferry::SecureBuffer key(length, 0);
    EXPECT_EQ(CRSKeyHandlerBase::generateAESPassword(source, key, hashChoice), S_OK);
    return ByteBuffer(key.begin(), key.end());
}

// These cases cover lengths that end inside a block. For example, 41 bytes use blocks 0, 1 and 2
// as 20 + 20 + 1 bytes. A length of 0 must still succeed.
TEST(KeyHandlerBase, Kdf2CountsFromZeroLittleEndian) {
    struct Case {
        ByteBuffer z, p;
        std::size_t length;
    } cases[] = {
        {{'a', 'b'}, {'c', 'd'}, 32}, // 20 bytes of block 0, then 12 of block 1
        {{'a', 'b'}, {'c', 'd'}, 20},
        {{'a', 'b'}, {'c', 'd'}, 41},
        {{}, {'c'}, 32}, // an empty Z adds nothing
        {{'a'}, {}, 32}, // nor does an empty P
        {sequence(0, 300), sequence(7, 301), 60},
        {{'a', 'b'}, {'c', 'd'}, 0},
    };
    for (const Case& c : cases) {
        // The buffer is prefilled with 0xEE so that any byte KDF2 leaves unwritten would show up
        // in the comparison.
        ByteBuffer k(c.length, 0xEE);
        ASSERT_EQ(CRSKeyHandlerBase::KDF2(c.z, c.p, k), S_OK);
        EXPECT_EQ(k, kwtest::kdf2(c.z, c.p, c.length)) << c.length;
    }
    // The 32-byte layout spelled out: SHA-1(Z||00 00 00 00||P) then 12 bytes of SHA-1(Z||01 00 00 00||P).
    ByteBuffer k(32);
    ASSERT_EQ(CRSKeyHandlerBase::KDF2(bytes({'a', 'b'}), bytes({'c', 'd'}), k), S_OK);
    // The block counter is 4 bytes, little-endian, and starts at 0, placed between Z and P.
    ByteBuffer expected = kwtest::sha1(bytes({'a', 'b', 0, 0, 0, 0, 'c', 'd'}));
    const ByteBuffer second = kwtest::sha1(bytes({'a', 'b', 1, 0, 0, 0, 'c', 'd'}));
    expected.insert(expected.end(), second.begin(), second.begin() + 12);
    EXPECT_EQ(k, expected);
    // Computed independently (Python hashlib) for the same inputs.
    EXPECT_EQ(hex(k), "cfc980ef6d4fbcf501949586a8d72f62972fd9fb0d926d3b340c44d78d1b03ee");
}

// Z is the first floor(size/2) bytes and P is the rest. For example, 3 bytes split 1 + 2, and a
// single byte leaves Z empty.
TEST(KeyHandlerBase, PasswordDerivationSplitsTheSourceInHalves) {
    struct Case {
        ByteBuffer source;
        std::size_t zBytes;
    } cases[] = {
        {utf16le("x"), 1},           // one character: Z its first byte, P its second
        {utf16le("Secret1234"), 10}, // ten characters: Z the first five
        {bytes({1, 2, 3}), 1},       // the odd byte goes to P
        {bytes({9}), 0},
    };
    for (const Case& c : cases) {
        const ByteBuffer z(c.source.begin(), c.source.begin() + static_cast<std::ptrdiff_t>(c.zBytes));
        const ByteBuffer p(c.source.begin() + static_cast<std::ptrdiff_t>(c.zBytes), c.source.end());
        EXPECT_EQ(derive(c.source, 32, 0), kwtest::kdf2(z, p, 32)) << c.source.size();
        // Hash choice 1: the first L bytes of SHA-256 of the whole source.
        const ByteBuffer digest = kwtest::sha256(c.source);
        // With choice 1 and a length of 32, the key is the full SHA-256 digest. A length of 16
        // takes its first half.
        EXPECT_EQ(derive(c.source, 32, 1), digest);
        EXPECT_EQ(derive(c.source, 16, 1), ByteBuffer(digest.begin(), digest.begin() + 16));
    }
    // Any choice other than 1 is KDF2.
    EXPECT_EQ(derive(utf16le("pw"), 32, 7), derive(utf16le("pw"), 32, 0));
    // With choice 1 the key cannot exceed the 32-byte digest, so a 33-byte request fails.
    ferry::SecureBuffer tooLong(33, 0);
    EXPECT_EQ(CRSKeyHandlerBase::generateAESPassword(utf16le("pw"), tooLong, 1), E_FAIL);
}

TEST(KeyHandlerBase, EmptySourceUsesTheDefaultKeyMaterialSetting) {
    const auto builtIn = CRSKeyHandlerBase::builtInDefaultKeyMaterial();
    const ByteBuffer material(builtIn.begin(), builtIn.end());
    EXPECT_EQ(hex(material), "4c9e27b1d05a83f6e2174bc8a95d3016f7e82c4b19a6d05e3b7f8142c6ad9e05");
    // An empty source is replaced by the 32 bytes of built-in material before KDF2 runs.
    const ByteBuffer fromDefault = derive({}, 32, 0);
    // Computed independently (Python hashlib) from the 32 bytes of default material.
    EXPECT_EQ(hex(fromDefault), "618150723730d98ec6dd2b7fc624dcbc00d9c018bded6e3374c46413da37bf9d");

    // An administrator's value in the machine settings replaces it.
    auto reg = std::make_shared<ferry::platform::MemoryRegistry>();
    reg->createKey(ferry::platform::RegHive::LocalMachine, u"SOFTWARE\\Vaultmere\\Removable Storage",
                   ferry::platform::RegAccessReadWrite);
    reg->setValue(ferry::platform::RegHive::LocalMachine, u"SOFTWARE\\Vaultmere\\Removable Storage",
                  u"DefaultKeyMaterial", ferry::platform::RegValue::binary(bytes({1, 2, 3, 4})));
    auto previous = ferry::platform::registry();
    ferry::platform::setRegistry(reg);
    // The 4-byte registry value splits into halves, Z {1,2} and P {3,4}, just like a password.
    EXPECT_EQ(derive({}, 32, 0), kwtest::kdf2(bytes({1, 2}), bytes({3, 4}), 32));
    ferry::platform::setRegistry(previous);
    // Once the previous registry is restored, the built-in material applies again.
    EXPECT_EQ(derive({}, 32, 0), fromDefault);
}

TEST(KeyHandlerBase, KeyHashIsBase64OfTheDerivedBytes) {
    const ByteBuffer fek = sequence(0, 16);
    for (int choice : {0, 1}) {
        ByteBuffer hash;
        // The 32 zero bytes set the derivation length. Their Base64 is 44 characters, ending in
        // one '='.
        ASSERT_EQ(CRSKeyHandlerBase::createBlankKey(hash, 32), S_OK);
        ASSERT_EQ(CRSKeyHandlerBase::generateKeyHash(fek, hash, choice), S_OK);
        const std::string text(hash.begin(), hash.end());
        EXPECT_EQ(text.size(), 44u);
        EXPECT_EQ(text, kwtest::base64(derive(fek, 32, choice)));
        EXPECT_TRUE(CRSKeyHandlerBase::verifyDecryptAES(hash, fek, choice));
        // Verification fails if either the hash choice or the FEK differs from the one used to
        // make the hash.
        EXPECT_FALSE(CRSKeyHandlerBase::verifyDecryptAES(hash, fek, 1 - choice));
        EXPECT_FALSE(CRSKeyHandlerBase::verifyDecryptAES(hash, sequence(1, 16), choice));
        ByteBuffer lower = hash; // the comparison is case-sensitive
        for (auto& c : lower)
            c = static_cast<std::uint8_t>(std::tolower(c));
        EXPECT_FALSE(CRSKeyHandlerBase::verifyDecryptAES(lower, fek, choice));
    }
    EXPECT_EQ(kwtest::base64(derive(fek, 32, 0)), "QwPkEGWu+P87fbZSlZ7hSWguwgB44vmRLkrvIWENjvo=");
    ByteBuffer empty;
    // An empty hash buffer asks for a derivation length of zero and fails.
    EXPECT_EQ(CRSKeyHandlerBase::generateKeyHash(fek, empty, 0), E_FAIL);
}

TEST(KeyHandlerBase, BlankKeys) {
    // createBlankKey resizes and zero-fills the buffer. The three 7s already in it must not
    // survive.
    ferry::SecureBuffer key(3, 7);
    EXPECT_EQ(CRSKeyHandlerBase::createBlankKey(key, 32), S_OK);
    EXPECT_EQ(key, ferry::SecureBuffer(32, 0));
    EXPECT_EQ(CRSKeyHandlerBase::createBlankKey(key, 0), S_OK);
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(CRSKeyHandlerBase::createBlankKey(key, -1), RSKH_NEGATIVE_KEY_LENGTH);
}

TEST(KeyHandlerBase, AesEcbMatchesTheReferenceAndAppends) {
    // The key sizes are 16, 24 and 32 bytes, for AES-128, 192 and 256. The data lengths are all
    // whole 16-byte blocks.
    for (std::size_t keyBytes : {16u, 24u, 32u}) {
        for (std::size_t dataBytes : {16u, 32u, 64u}) {
            const ByteBuffer key = sequence(0x40, keyBytes);
            const ByteBuffer data = sequence(0x80, dataBytes);
            // The 0xAA byte shows that encryptAES appends to the output instead of replacing it.
            ByteBuffer wrapped = bytes({0xAA});
            ASSERT_EQ(CRSKeyHandlerBase::encryptAES(key, data, wrapped), S_OK);
            const ByteBuffer expected = kwtest::aesEcb(true, key, data);
            EXPECT_EQ(ByteBuffer(wrapped.begin() + 1, wrapped.end()), expected)
                << keyBytes << "/" << dataBytes;
            EXPECT_EQ(wrapped[0], 0xAA);
            ferry::SecureBuffer plain;
            ASSERT_EQ(CRSKeyHandlerBase::decryptAES(key, expected, plain), S_OK);
            EXPECT_EQ(ByteBuffer(plain.begin(), plain.end()), data);
        }
    }
}

// A key not of 16, 24 or 32 bytes fails at setup. Data that is empty or not a whole number of
// blocks fails at the cipher step. In both cases the outputs must stay as they were.
TEST(KeyHandlerBase, AesEcbFailures) {
    const ByteBuffer key = sequence(0, 32);
    struct Case {
        const char* what;
        ByteBuffer key, data;
        HRESULT encrypt, decrypt;
    } cases[] = {
        {"key of 20 bytes", sequence(0, 20), sequence(0, 16), RSKH_AES_SETUP_FAILED, RSKH_AES_SETUP_FAILED},
        {"no key", {}, sequence(0, 16), RSKH_AES_SETUP_FAILED, RSKH_AES_SETUP_FAILED},
        {"data of 20 bytes", key, sequence(0, 20), RSKH_AES_ENCRYPT_FAILED, RSKH_AES_DECRYPT_FAILED},
        {"no data", key, {}, RSKH_AES_ENCRYPT_FAILED, RSKH_AES_DECRYPT_FAILED},
    };
    for (const Case& c : cases) {
        ByteBuffer out = bytes({1});
        EXPECT_EQ(CRSKeyHandlerBase::encryptAES(c.key, c.data, out), c.encrypt) << c.what;
        EXPECT_EQ(out, bytes({1})) << c.what;
        ferry::SecureBuffer plain;
        EXPECT_EQ(CRSKeyHandlerBase::decryptAES(c.key, c.data, plain), c.decrypt) << c.what;
        EXPECT_TRUE(plain.empty()) << c.what;
    }
}

TEST(KeyHandlerBase, Sha256MatchesTheReference) {
    // The lengths cover the empty input, one exact 64-byte block, and a multi-block input.
    for (std::size_t n : {0u, 3u, 64u, 1000u}) {
        const ByteBuffer data = sequence(1, n);
        std::array<std::uint8_t, 32> digest{};
        ASSERT_EQ(CRSKeyHandlerBase::Sha256(data, digest), S_OK);
        EXPECT_EQ(ByteBuffer(digest.begin(), digest.end()), kwtest::sha256(data)) << n;
    }
}

} // namespace
