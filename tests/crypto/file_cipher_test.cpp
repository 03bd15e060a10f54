// The content cipher: OpenSSL's AES-CBC, run chunk by chunk under the IV each chunk index gives, is the
// oracle; plus the format's edge cases, the argument checks and the module's start-up step.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include "support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include "crypto/file_cipher.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tamr/tamr.h"
#include "tamr/tamr_impl.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A zero length skips RAND_bytes, because an empty vector's data pointer may be null.
Bytes randomBytes(std::size_t n) {
    Bytes b(n);
    if (n != 0)
        RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Reduces a random 32-bit word modulo n, so n must be nonzero.
std::uint32_t randomBelow(std::uint32_t n) {
    std::uint32_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v % n;
}

// The IV of chunk k in the file format: x(n+1) = (1103515245 x(n) + 12345) mod 2^31 from x(0) = k, words
// x(1)..x(4) little-endian.
Bytes formatIv(std::uint64_t chunk) {
    // Only the low 32 bits of the chunk index seed the sequence, so chunk 2^32 + k gets the same
    // IV as chunk k.
    std::uint32_t x = static_cast<std::uint32_t>(chunk);
    Bytes iv;
    for (int i = 0; i < 4; ++i) {
        // The product is formed in 64 bits before the modulus, so it cannot wrap; for chunk 1 the
        // first word is 1103515245 + 12345 = 1103527590, which is below 2^31 and so stays
        // unchanged.
        x = static_cast<std::uint32_t>((1103515245ull * x + 12345u) % 2147483648ull);
        // Each word is written low byte first: 4 words of 4 bytes give the 16-byte IV.
        for (int b = 0; b < 4; ++b)
            iv.push_back(static_cast<std::uint8_t>(x >> (8 * b)));
    }
    return iv;
}

// Only 16 and 24 are checked for; any other key length selects AES-256.
const EVP_CIPHER* aesFor(std::size_t keyBytes, bool cbc) {
    if (keyBytes == 16)
        return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    if (keyBytes == 24)
        return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
}

// One OpenSSL pass over n bytes with padding turned off, so n must be a multiple of 16; ECB passes
// no IV.
Bytes evp(bool cbc, bool encrypt, const Bytes& key, const Bytes& iv, const std::uint8_t* in, std::size_t n) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, aesFor(key.size(), cbc), nullptr, key.data(), cbc ? iv.data() : nullptr, encrypt);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // The 16 spare bytes leave room for anything the final call writes; the buffer is then cut
    // back to what update and final produced together.
    Bytes out(n + 16);
    int a = 0, b = 0;
    EVP_CipherUpdate(ctx, out.data(), &a, in, static_cast<int>(n));
    EVP_CipherFinal_ex(ctx, out.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(a + b));
    return out;
}

// The whole content enciphered one chunk at a time, as the format defines it.
Bytes oracleEncrypt(const Bytes& key, Bytes plain, std::size_t s, std::uint64_t first) {
    // Zero-pads to whole blocks first: 20 bytes become 32, and 513 become 528.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    Bytes out;
    // Chunk k covers bytes k*s up to k*s + s and is a fresh CBC chain under formatIv(first + k);
    // the last chunk may be shorter, e.g. 528 bytes with s = 512 give 512 and then 16.
    for (std::size_t at = 0, k = 0; at < plain.size(); at += s, ++k) {
        const Bytes c =
            evp(true, true, key, formatIv(first + k), plain.data() + at, std::min(s, plain.size() - at));
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

class FileCipher : public ::testing::TestWithParam<std::uint32_t> {
protected:
    // The module's start-up runs once for the whole suite, before any cipher call.
    static void SetUpTestSuite() { ASSERT_EQ(setupTAMR(), S_OK); }
    void SetUp() override {
        // Each parameter forces one AES implementation; a processor that lacks it skips the test
        // instead of failing it.
        if (TamrSetAesImplementation(GetParam()) != TAMR_ERROR_NONE)
            GTEST_SKIP() << "AES implementation not supported by this processor";
    }
    // Restoring automatic choice keeps the forced implementation from reaching later tests.
    void TearDown() override { TamrSetAesImplementation(TAMR_AES_IMPL_AUTO); }
};

TEST_P(FileCipher, MatchesChunkByChunkCbcForRandomKeysSizesAndOffsets) {
    // The expected output never uses this random IV argument, so the result must not depend on it.
    const Bytes anyIv = randomBytes(16);
    for (int i = 0; i < 40; ++i) {
        // i mod 3 cycles the key sizes 16, 32, 24 and i mod 4 cycles the chunk sizes, so all
        // twelve pairings occur within the 40 rounds.
        const Bytes key = randomBytes(i % 3 == 0 ? 16 : i % 3 == 1 ? 32 : 24);
        const std::size_t s = std::array<std::size_t, 4>{512, 16, 4096, 48}[i % 4];
        // Every fifth round uses a whole number of chunks (1 to 40); the other rounds use any
        // length from 1 to 20000, mostly ending in a partial block.
        const std::size_t n = i % 5 == 0 ? s * (1 + randomBelow(40)) : 1 + randomBelow(20000);
        // Every seventh round starts past 2^32, where the oracle keeps only the low 32 bits of the
        // chunk index.
        const std::uint64_t first = i % 7 == 0 ? (1ull << 32) + randomBelow(1000) : randomBelow(1u << 20);
        SCOPED_TRACE(::testing::Message()
                     << "key " << key.size() << " S " << s << " n " << n << " first " << first);
        const Bytes plain = randomBytes(n);
        const Bytes expected = oracleEncrypt(key, plain, s, first);

        // The byte already present must be gone afterwards: encryptFile replaces its output.
        ByteBuffer cipher{0xAB};
        ASSERT_EQ(
            encryptFile(key, plain, static_cast<int>(s), anyIv, static_cast<std::int64_t>(first), cipher),
            S_OK);
        EXPECT_EQ(cipher, expected);

        // Streaming form, in place in a buffer with room for the padding.
        Bytes inPlace = plain;
        // fileCipherOutputSize gives the padded length; the 0xCD filler past n must not survive
        // and must come out as ciphertext.
        inPlace.resize(fileCipherOutputSize(n), 0xCD);
        std::size_t written = 0;
        // Input and output are the same memory here, the input being its first n bytes.
        ASSERT_EQ(encryptFile(key, std::span(inPlace).first(n), static_cast<int>(s), anyIv,
                              static_cast<std::int64_t>(first), inPlace, written),
                  S_OK);
        EXPECT_EQ(written, expected.size());
        EXPECT_EQ(inPlace, expected);

        // Decryption appends to what the output held; the result is the zero-padded plaintext.
        Bytes padded = plain;
        // Decryption returns the padding zeros as well, so the expected plaintext is padded to the
        // ciphertext's length.
        padded.resize(expected.size(), 0);
        ferry::SecureBuffer back{0x42};
        ASSERT_EQ(
            decryptFile(key, cipher, static_cast<int>(s), anyIv, static_cast<std::int64_t>(first), back),
            S_OK);
        // The result is the one preset byte plus the padded plaintext: decryptFile appends where
        // encryptFile replaces.
        ASSERT_EQ(back.size(), 1 + padded.size());
        EXPECT_EQ(back[0], 0x42);
        EXPECT_TRUE(std::equal(padded.begin(), padded.end(), back.begin() + 1));

        // Decrypts the whole padded ciphertext back into the same buffer it is read from.
        ASSERT_EQ(decryptFile(key, inPlace, static_cast<int>(s), anyIv, static_cast<std::int64_t>(first),
                              inPlace, written),
                  S_OK);
        EXPECT_EQ(inPlace, padded);
    }
}

TEST_P(FileCipher, ChunkAloneEqualsItsPlaceInTheWholeFile) {
    const Bytes key = randomBytes(32);
    // 9 full chunks of 512 bytes and one of 100, 4708 bytes in all.
    const Bytes plain = randomBytes(512 * 9 + 100);
    ByteBuffer whole;
    // An empty IV argument is accepted, and offset 0 makes the first chunk chunk 0.
    ASSERT_EQ(encryptFile(key, plain, 512, {}, 0, whole), S_OK);
    for (std::size_t k = 0; k < 10; ++k) {
        const std::size_t at = 512 * k;
        // The last chunk holds 100 bytes and encrypts to 112, so one.size() is used to cut the
        // matching slice.
        const std::size_t n = std::min<std::size_t>(512, plain.size() - at);
        ByteBuffer one;
        ASSERT_EQ(
            encryptFile(key, std::span(plain).subspan(at, n), 512, {}, static_cast<std::int64_t>(k), one),
            S_OK);
        // Chunk k encrypted alone with offset k must equal its bytes in the whole file, because
        // each chunk's IV depends only on its index.
        EXPECT_TRUE(std::equal(one.begin(), one.end(), whole.begin() + static_cast<std::ptrdiff_t>(at)))
            << "chunk " << k;
        ferry::SecureBuffer back;
        ASSERT_EQ(decryptFile(key, std::span(whole).subspan(at, one.size()), 512, {},
                              static_cast<std::int64_t>(k), back),
                  S_OK);
        EXPECT_TRUE(std::equal(plain.begin() + static_cast<std::ptrdiff_t>(at),
                               plain.begin() + static_cast<std::ptrdiff_t>(at + n), back.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, FileCipher,
                         ::testing::Values(TAMR_AES_IMPL_TABLES, TAMR_AES_IMPL_AESNI, TAMR_AES_IMPL_VAES),
                         [](const auto& p) {
                             // Names each instance after its implementation, so a skipped or
                             // failing one is easy to tell apart.
                             return std::string(p.param == TAMR_AES_IMPL_TABLES  ? "Tables"
                                                : p.param == TAMR_AES_IMPL_AESNI ? "AesNi"
                                                                                 : "Vaes");
                         });

class FileCipherFormat : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(setupTAMR(), S_OK); }
};

TEST_F(FileCipherFormat, SegmentSizesAndIvs) {
    const Bytes key = randomBytes(16);
    struct Case {
        std::size_t n;
        std::size_t out;
    } cases[] = {{1, 16}, {15, 16}, {16, 16}, {512, 512}, {513, 528}, {1024, 1024}};
    for (const Case& c : cases) {
        const Bytes plain = randomBytes(c.n);
        ByteBuffer out;
        // Offset 3 makes the first chunk index 3; the 0x99 IV argument is not used.
        ASSERT_EQ(encryptFile(key, plain, 512, Bytes(16, 0x99), 3, out), S_OK);
        EXPECT_EQ(out.size(), c.out) << c.n;
        EXPECT_EQ(out, oracleEncrypt(key, plain, 512, 3)) << c.n; // chunk 3's IV, then chunk 4's
    }
    // Chunk 0 starts from the IV 12345, x(2), x(3), x(4).
    EXPECT_EQ(formatIv(0), Bytes({0x39, 0x30, 0, 0, 0x7e, 0x16, 0xdc, 0x53, 0xdf, 0x27, 0x04, 0x27, 0x2c,
                                  0x1c, 0x65, 0x56}));
    // A single zero block at chunk 0 must be exactly one CBC block under formatIv(0).
    const Bytes block(16, 0);
    ByteBuffer out;
    ASSERT_EQ(encryptFile(key, block, 512, {}, 0, out), S_OK);
    EXPECT_EQ(out, evp(true, true, key, formatIv(0), block.data(), 16));
}

TEST_F(FileCipherFormat, DecryptsAPartialLastBlockAsOneMoreBlockOfTheChain) {
    const Bytes key = randomBytes(16);
    const Bytes iv = randomBytes(16);
    // 20 bytes: one 16-byte segment of chunk 5, then 4 bytes zero-padded that continue its chain.
    const Bytes in = randomBytes(20);
    ferry::SecureBuffer out;
    ASSERT_EQ(decryptFile(key, in, 512, iv, 5, out), S_OK);
    // 20 input bytes give two output blocks, 32 bytes.
    ASSERT_EQ(out.size(), 32u);
    const Bytes first = evp(true, false, key, formatIv(5), in.data(), 16);
    Bytes tail(in.begin() + 16, in.end());
    tail.resize(16, 0);
    // The second block chains from the first ciphertext block, as CBC decryption does.
    const Bytes second = evp(true, false, key, Bytes(in.begin(), in.begin() + 16), tail.data(), 16);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + 16));

    // Under 16 bytes no segment runs: the chain value is the IV argument as it was given.
    const Bytes small = randomBytes(5);
    Bytes smallPadded = small;
    smallPadded.resize(16, 0);
    ferry::SecureBuffer out2;
    ASSERT_EQ(decryptFile(key, small, 512, iv, 5, out2), S_OK);
    // The lone padded block is decrypted under the IV argument, not under formatIv(5).
    const Bytes expected = evp(true, false, key, iv, smallPadded.data(), 16);
    EXPECT_EQ(Bytes(out2.begin(), out2.end()), expected);
}

TEST_F(FileCipherFormat, RejectsBadArgumentsAndKeys) {
    const Bytes key(16, 1), input(32, 2);
    struct Case {
        const char* what;
        Bytes key;
        Bytes input;
        int s;
        std::int64_t offset;
    } cases[] = {
        {"empty key", {}, input, 512, 0},
        {"empty input", key, {}, 512, 0},
        {"zero segment", key, input, 0, 0},
        {"negative segment", key, input, -512, 0},
        {"negative offset", key, input, 512, -1},
        {"key of 20 bytes", Bytes(20, 1), input, 512, 0},
        {"segments of partial blocks", key, Bytes(400, 2), 100, 0},
    };
    // Every rejected call must leave its output as it was, encryption's empty and decryption's
    // single 7; the 100-byte segment case fails because 100 is not a whole number of 16-byte
    // blocks.
    for (const Case& c : cases) {
        ByteBuffer enc;
        EXPECT_EQ(encryptFile(c.key, c.input, c.s, {}, c.offset, enc), E_FAIL) << c.what;
        EXPECT_TRUE(enc.empty()) << c.what;
        ferry::SecureBuffer dec{7};
        EXPECT_EQ(decryptFile(c.key, c.input, c.s, {}, c.offset, dec), E_FAIL) << c.what;
        EXPECT_EQ(dec, ferry::SecureBuffer{7}) << c.what;
    }
    // Streaming forms need room for the padded size.
    Bytes small(31);
    std::size_t written = 99;
    // 17 bytes pad to 32, one more than the 31-byte buffer holds; written must be reset to 0 even
    // though it started at 99.
    EXPECT_EQ(encryptFile(key, Bytes(17, 1), 512, {}, 0, small, written), E_FAIL);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(decryptFile(key, Bytes(17, 1), 512, {}, 0, small, written), E_FAIL);
}

TEST_F(FileCipherFormat, ModuleInErrorStateFailsStartUpAndEveryOperation) {
    // Forces the module into its error state, after which start-up fails and so does each cipher
    // call below.
    TamrSetState(TAMR_STATE_ERROR);
    EXPECT_EQ(setupTAMR(), E_FAIL);
    ByteBuffer enc;
    EXPECT_EQ(encryptFile(Bytes(16, 1), Bytes(16, 2), 512, {}, 0, enc), E_FAIL);
    ferry::SecureBuffer dec;
    EXPECT_EQ(decryptFile(Bytes(16, 1), Bytes(16, 2), 512, {}, 0, dec), E_FAIL);
    // The module works again only after power-on followed by a new start-up; doing both here keeps
    // later tests usable.
    TamrSetState(TAMR_STATE_POWER_ON);
    EXPECT_EQ(setupTAMR(), S_OK);
    EXPECT_EQ(encryptFile(Bytes(16, 1), Bytes(16, 2), 512, {}, 0, enc), S_OK);
}

TEST_F(FileCipherFormat, TheEnginesStartUpStepTrustsTheProgramsSelfTest) {
    // The program ran setupTAMR at start (the suite did); the engine's step, on its first use in this
    // process, must not test again: a second self test would refuse the call that is inside right now
    // (and every other one made meanwhile) and leave the engine without a module.
    ASSERT_EQ(TamrGetState(), TAMR_STATE_OPERATIONAL);
    // Holding the module entered stands for a cipher call still in progress while the engine's
    // step runs.
    ASSERT_EQ(TamrEnter(), TAMR_ERROR_NONE);
    EXPECT_EQ(cryptoModuleReady(), S_OK);
    TamrLeave();
    // The state is still operational after the step, which shows it ran no second self test.
    EXPECT_EQ(TamrGetState(), TAMR_STATE_OPERATIONAL);
    EXPECT_EQ(cryptoModuleReady(), S_OK);
}

// Turns the diagnostic log on at the verbose level into a temporary folder for the life of the object.
class VerboseLog {
public:
    // Points the log at a fresh folder through an in-memory registry that replaces the
    // process-wide registry.
    VerboseLog() {
        m_dir = test_support::makeTempFolder("ferry-filecipher").string();
        auto reg = std::make_shared<ferry::platform::MemoryRegistry>();
        ferry::platform::RegKey key;
        ferry::platform::RegKey::create(ferry::platform::RegHive::LocalMachine,
                                        u"SOFTWARE\\Vaultmere\\Removable Storage",
                                        ferry::platform::RegAccessReadWrite, key, reg);
        key.setValue(u"TechLogsDir", ferry::platform::RegValue::string(ferry::text::fromUtf8(m_dir)));
        key.setValue(u"DebugLevel", ferry::platform::RegValue::dword(4));
        ferry::platform::setRegistry(reg);
    }
    ~VerboseLog() {
        // Swapping in an empty registry drops these settings before the folder is removed.
        ferry::platform::setRegistry(std::make_shared<ferry::platform::MemoryRegistry>());
        std::filesystem::remove_all(m_dir);
    }
    // The log's text so far (UTF-16LE after a byte-order mark), narrowed: the messages are ASCII.
    std::string text() const {
        std::ifstream in(m_dir + "/crypto_tests.log", std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string out;
        // Skips the 2-byte byte-order mark and keeps each UTF-16LE unit's low byte; a unit whose
        // high byte is nonzero becomes '?'.
        for (std::size_t i = 2; i + 1 < raw.size(); i += 2)
            out.push_back(raw[i + 1] == 0 ? raw[i] : '?');
        return out;
    }

private:
    std::string m_dir;
};

TEST_F(FileCipherFormat, LogsItsStepsAndTheReasonOfEachFailure) {
    const Bytes key(16, 1);
    struct Case {
        const char* expected;
        std::function<HRESULT()> action;
    } cases[] = {
        {"RSCryptoLib::encryptFile: Entering in the function ",
         [&] {
             ByteBuffer out;
             return encryptFile(key, Bytes(16, 2), 512, {}, 0, out);
         }},
        {"RSCryptoLib::encryptFile: TamrAesSetup returned TAMR_ERROR_BUFFER_TOO_SMALL ",
         [&] {
             // This is the same call that succeeds above, and it still logs TamrAesSetup's
             // buffer-size reply, so that line appears on the success path.
             ByteBuffer out;
             return encryptFile(key, Bytes(16, 2), 512, {}, 0, out);
         }},
        {"RSCryptoLib::decryptFile: TamrAesSetup return TAMR_ERROR_BUFFER_TOO_SMALL",
         [&] {
             ferry::SecureBuffer out;
             return decryptFile(key, Bytes(16, 2), 512, {}, 0, out);
         }},
        {"RSCryptoLib::encryptFile: Invalid Parameters ",
         [&] {
             ByteBuffer out;
             return encryptFile({}, Bytes(16, 2), 512, {}, 0, out);
         }},
        {"RSCryptoLib::decryptFile: Parameters not valid ",
         [&] {
             ferry::SecureBuffer out;
             return decryptFile(key, Bytes(16, 2), 512, {}, -1, out);
         }},
        {"RSCryptoLib::encryptFile: TamrEncrypt failed ",
         [&] {
             ByteBuffer out;
             // A 100-byte segment is not a whole number of blocks, and the log reports this as the
             // engine's encrypt step failing.
             return encryptFile(key, Bytes(400, 2), 100, {}, 0, out);
         }},
        {"RSCryptoLib::decryptFile: TamrDecrypt failed",
         [&] {
             ferry::SecureBuffer out;
             return decryptFile(key, Bytes(400, 2), 100, {}, 0, out);
         }},
        {"RSCryptoLib::setupTAMR: TamrTest failed ",
         [] {
             // Breaks the module and then restores it, so later cases and suites still find it
             // working.
             TamrSetState(TAMR_STATE_ERROR);
             const HRESULT hr = setupTAMR();
             TamrSetState(TAMR_STATE_POWER_ON);
             EXPECT_EQ(setupTAMR(), S_OK);
             return hr;
         }},
    };
    // Each case gets its own log folder, so a matching message can only come from that case's
    // call.
    for (const Case& c : cases) {
        VerboseLog log;
        c.action();
        // Messages are matched as substrings, including the trailing spaces where they are shown.
        EXPECT_NE(log.text().find(c.expected), std::string::npos) << c.expected << "\n" << log.text();
    }
}

} // namespace
