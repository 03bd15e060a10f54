// AES, its ECB and CBC modes and the bulk chunk calls, on every AES implementation: NIST CAVP vectors,
// OpenSSL as a second oracle, the chaining rules, and the argument checks.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tamr_fixture.h"

using namespace tamrtest;

namespace {

// OpenSSL's AES in ECB or CBC without padding.
Bytes openssl(bool cbc, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
    // The cipher is picked from the key length alone: 16 bytes gives AES-128, 24 gives AES-192 and
    // any other length AES-256, so callers pass only 16, 24 or 32-byte keys. In ECB the IV
    // argument is ignored and a null pointer goes to the init call.
    const EVP_CIPHER* cipher = nullptr;
    switch (key.size()) {
    case 16:
        cipher = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        break;
    case 24:
        cipher = cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        break;
    default:
        cipher = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One spare block of room for the final call. With padding off and whole-block input, the
    // final call adds nothing, so n + m equals in.size() and the resize drops the spare block.
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), cbc ? iv.data() : nullptr, encrypt ? 1 : 0);
    // Without this, OpenSSL would add a padding block when encrypting and expect one when
    // decrypting, so its output would no longer line up block for block with Tamr's unpadded
    // modes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// Gives the reference IV for one chunk of the chunk test: chunk k of a run starting at index first
// is expected under the IV of seed first + k.
Bytes makeIv(std::uint32_t seed) {
    Bytes iv(16);
    EXPECT_EQ(TamrMakeIv32(seed, iv.data(), 16), TAMR_ERROR_NONE);
    return iv;
}

// Every test in this suite runs once per entry of kAesImplementations. SetUp forces that
// implementation and skips when the processor refuses it; TearDown restores automatic selection so
// later suites do not run on a forced one.
class TamrAesEngines : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override {
        ensureOperational();
        if (TamrSetAesImplementation(GetParam()) != TAMR_ERROR_NONE)
            GTEST_SKIP() << implementationName(GetParam()) << " is not supported by this processor";
    }
    void TearDown() override { TamrSetAesImplementation(TAMR_AES_IMPL_AUTO); }

    // One cipher call on a fresh context; for CBC the IV buffer afterwards is returned in *ivAfter.
    static Bytes run(std::uint32_t kind, bool encrypt, std::uint32_t direction, const Bytes& key,
                     const Bytes& iv, const Bytes& in, Bytes* ivAfter = nullptr) {
        // For ECB and CBC the context holds an AES record and a mode record over it; cipher()
        // returns the mode record, or the AES record itself for TAMR_KIND_AES.
        AesContext ctx(key, direction, kind);
        EXPECT_EQ(ctx.rc, TAMR_ERROR_NONE);
        // A copy, because the cipher call rewrites the IV buffer with the chaining value and the
        // caller's iv must stay as given.
        Bytes ivBuf = iv;
        Bytes out(in.size());
        const auto len = static_cast<std::uint32_t>(in.size());
        // ECB and raw AES get a null IV of length 0; CipherCallsRejectMisuse shows both refuse an
        // IV.
        std::uint8_t* ivp = kind == TAMR_KIND_CBC ? ivBuf.data() : nullptr;
        const std::uint32_t ivLen = kind == TAMR_KIND_CBC ? 16 : 0;
        const std::uint32_t rc = encrypt ? TamrEncrypt(ctx.cipher(), ivp, ivLen, in.data(), out.data(), len)
                                         : TamrDecrypt(ctx.cipher(), ivp, ivLen, in.data(), out.data(), len);
        EXPECT_EQ(rc, TAMR_ERROR_NONE);
        if (ivAfter)
            *ivAfter = ivBuf;
        return out;
    }
};

// Every ECB and CBC file of each vector set and key size is read; a missing vector folder fails
// the test instead of skipping it.
TEST_P(TamrAesEngines, NistCavpKnownAnswersAndMultiBlockMessages) {
    const auto root = cavpRoot();
    if (root.empty())
        FAIL() << "the CAVP vectors of python3-cryptography-vectors are missing (scripts/setup installs them)";
    int checked = 0;
    for (const char* mode : {"ECB", "CBC"}) {
        const bool cbc = std::string(mode) == "CBC";
        for (const char* set : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
            for (const char* bits : {"128", "192", "256"}) {
                const auto file = root / "ciphers/AES" / mode / (std::string(mode) + set + bits + ".rsp");
                for (const VectorRecord& r : readVectorFile(file)) {
                    // Only records with a KEY field are test cases; anything else the parser
                    // collects is passed over.
                    if (!r.has("KEY"))
                        continue;
                    // The vector files put encryption cases under an [ENCRYPT] header and
                    // decryption cases under [DECRYPT]; section holds that header's text.
                    const bool encrypt = r.section == "ENCRYPT";
                    const Bytes key = r.bytes("KEY"), pt = r.bytes("PLAINTEXT"), ct = r.bytes("CIPHERTEXT");
                    const Bytes iv = cbc ? r.bytes("IV") : Bytes{};
                    // Alternate the one-direction and two-direction records so both schedule layouts run.
                    const std::uint32_t direction =
                        r.number("COUNT") % 2 ? TAMR_DIRECTION_BOTH
                                              : (encrypt ? TAMR_DIRECTION_ENCRYPT : TAMR_DIRECTION_DECRYPT);
                    Bytes ivAfter;
                    const Bytes out = run(cbc ? TAMR_KIND_CBC : TAMR_KIND_ECB, encrypt, direction, key, iv,
                                          encrypt ? pt : ct, &ivAfter);
                    // Hex strings make a mismatch print readable digits, and the message names the
                    // file and COUNT of the failing record.
                    ASSERT_EQ(toHex(out), toHex(encrypt ? ct : pt))
                        << file.filename() << " COUNT " << r.number("COUNT");
                    if (cbc) { // the IV buffer ends holding the last ciphertext block, both ways
                        // ct is the ciphertext in both directions: output when encrypting, input
                        // when decrypting. Its last 16 bytes are therefore the value CBC chains
                        // into a following call.
                        ASSERT_EQ(toHex(ivAfter), toHex(Bytes(ct.end() - 16, ct.end())));
                    }
                    // Raw AES takes exactly one 16-byte block and no IV, so only single-block ECB
                    // records qualify. The odd-COUNT records are used, whose two-direction
                    // schedule serves encrypt and decrypt alike.
                    if (!cbc && pt.size() == 16 && direction == TAMR_DIRECTION_BOTH) { // raw single-block AES
                        ASSERT_EQ(toHex(run(TAMR_KIND_AES, encrypt, direction, key, {}, encrypt ? pt : ct)),
                                  toHex(encrypt ? ct : pt));
                    }
                    ++checked;
                }
            }
        }
    }
    // A floor on the number of records checked, so a parser that silently drops records cannot
    // pass with few comparisons.
    EXPECT_GT(checked, 3000);
}

TEST_P(TamrAesEngines, AgreesWithOpenSslOnRandomInputsInPlaceOrNot) {
    for (int i = 0; i < 60; ++i) {
        // i % 3 cycles the key through 16, 24 and 32 bytes; i = 4 gives 16 + 8 = 24.
        const Bytes key = randomBytes(16 + 8 * (i % 3));
        const Bytes iv = randomBytes(16);
        // A random byte r gives 16 * (1 + r) bytes, from 16 for r = 0 up to 4096 for r = 255,
        // always whole blocks as the unpadded modes need.
        const Bytes in = randomBytes(16 * (1 + static_cast<std::size_t>(randomBytes(1)[0])));
        // Even rounds use CBC and odd ones ECB; together with the key cycle of three, all six mode
        // and key-size pairs recur every six rounds.
        const bool cbc = i % 2 == 0;
        const std::uint32_t kind = cbc ? TAMR_KIND_CBC : TAMR_KIND_ECB;
        for (const bool encrypt : {true, false}) {
            // The same random IV serves both modes because openssl() and run() ignore it for ECB.
            const Bytes expected = openssl(cbc, encrypt, key, iv, in);
            EXPECT_EQ(toHex(run(kind, encrypt, TAMR_DIRECTION_BOTH, key, iv, in)), toHex(expected));
            // In place: output is the input buffer.
            AesContext ctx(key, TAMR_DIRECTION_BOTH, kind);
            // Copies, so in and iv are unchanged for the other direction of the loop.
            Bytes buf = in, ivBuf = iv;
            const auto len = static_cast<std::uint32_t>(buf.size());
            std::uint8_t* ivp = cbc ? ivBuf.data() : nullptr;
            const std::uint32_t rc =
                encrypt ? TamrEncrypt(ctx.cipher(), ivp, cbc ? 16 : 0, buf.data(), buf.data(), len)
                        : TamrDecrypt(ctx.cipher(), ivp, cbc ? 16 : 0, buf.data(), buf.data(), len);
            ASSERT_EQ(rc, TAMR_ERROR_NONE);
            EXPECT_EQ(toHex(buf), toHex(expected));
        }
    }
}

TEST_P(TamrAesEngines, CbcChainContinuesAcrossCallsThroughTheIvBuffer) {
    const Bytes key = randomBytes(32), iv = randomBytes(16), pt = randomBytes(64);
    for (const bool encrypt : {true, false}) {
        Bytes whole, ivWhole;
        // Reference: all four blocks in one call, with the IV buffer left after it kept in
        // ivWhole.
        whole = run(TAMR_KIND_CBC, encrypt, TAMR_DIRECTION_BOTH, key, iv, pt, &ivWhole);

        AesContext ctx(key, TAMR_DIRECTION_BOTH, TAMR_KIND_CBC);
        Bytes ivBuf = iv, split(64);
        auto call = encrypt ? TamrEncrypt : TamrDecrypt;
        // The same data as three blocks, then one. The second call starts from what the first left
        // in ivBuf, so matching whole shows that the IV buffer carries the chain between calls.
        ASSERT_EQ(call(ctx.cipher(), ivBuf.data(), 16, pt.data(), split.data(), 48), TAMR_ERROR_NONE);
        ASSERT_EQ(call(ctx.cipher(), ivBuf.data(), 16, pt.data() + 48, split.data() + 48, 16),
                  TAMR_ERROR_NONE);
        EXPECT_EQ(toHex(split), toHex(whole));
        EXPECT_EQ(toHex(ivBuf), toHex(ivWhole));
        // When decrypting, pt is the ciphertext fed in, so the chain value is its last block; when
        // encrypting it is the last block of the output.
        const Bytes& ciphertext = encrypt ? whole : pt;
        EXPECT_EQ(toHex(ivBuf), toHex(Bytes(ciphertext.end() - 16, ciphertext.end())));
    }
}

TEST_P(TamrAesEngines, ChunkCallsEqualOneCbcCallPerChunk) {
    struct Case {
        std::uint32_t chunkSize;
        std::size_t chunks; // whole chunks
        std::size_t tail;   // bytes of a shorter last chunk
        std::uint32_t first;
    } cases[] = {
        {512, 1, 0, 0},
        {512, 3, 0, 7},
        {512, 16, 0, 0},
        {512, 17, 16, 1000},
        {512, 64, 0, 5},
        {512, 100, 496, 0},
        {16, 37, 0, 0},
        {48, 21, 32, 9},
        {4096, 20, 0, 3},
        {512, 0, 160, 42},
        {512, 33, 0, 0xFFFFFFF0u}, // chunk indexes wrap around 2^32
    };
    for (const Case& c : cases) {
        // For {48, 21, 32, 9}: 21 * 48 + 32 = 1040 bytes, that is twenty-one chunks of 48 and a
        // last chunk of 32, under IV seeds 9 through 30.
        const std::size_t length = c.chunks * c.chunkSize + c.tail;
        for (const std::size_t keyBytes : {16u, 24u, 32u}) {
            SCOPED_TRACE(::testing::Message() << "S=" << c.chunkSize << " chunks=" << c.chunks
                                              << " tail=" << c.tail << " key=" << keyBytes);
            const Bytes key = randomBytes(keyBytes);
            const Bytes plain = randomBytes(length);
            AesContext ctx(key, TAMR_DIRECTION_BOTH, TAMR_KIND_CBC);
            ASSERT_EQ(ctx.rc, TAMR_ERROR_NONE);

            // Reference: one TamrEncrypt per chunk under the IV of its index.
            Bytes expected(length);
            // With no whole chunk, as in {512, 0, 160, 42}, the loop runs once and the single
            // short chunk takes seed first.
            for (std::size_t off = 0, k = 0; off < length; off += c.chunkSize, ++k) {
                // Each chunk is chunkSize long except possibly the last, which takes only what
                // remains.
                const auto m = static_cast<std::uint32_t>(std::min<std::size_t>(c.chunkSize, length - off));
                // The seed is 32-bit arithmetic and wraps: with first 0xFFFFFFF0 and 33 chunks,
                // the seeds run to 0xFFFFFFFF and then 0 through 16.
                Bytes iv = makeIv(c.first + static_cast<std::uint32_t>(k));
                ASSERT_EQ(
                    TamrEncrypt(ctx.cipher(), iv.data(), 16, plain.data() + off, expected.data() + off, m),
                    TAMR_ERROR_NONE);
            }

            Bytes cipher(length);
            ASSERT_EQ(
                TamrCbcEncryptChunks(ctx.cipher(), c.first, c.chunkSize, plain.data(), cipher.data(), length),
                TAMR_ERROR_NONE);
            EXPECT_EQ(cipher, expected);
            // In place, at every 16-byte position within a cache line and at one that is not on a block
            // boundary (the bulk code moves whole lines where it can).
            Bytes storage(length + 128);
            for (const std::size_t offset : {0u, 16u, 32u, 48u, 8u}) {
                // Moves up to the next 64-byte boundary (a full 64 when storage is already
                // aligned), then adds the offset; offset 8 puts every block off a 16-byte
                // boundary.
                std::uint8_t* at =
                    storage.data() + (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) + offset;
                std::copy(plain.begin(), plain.end(), at);
                ASSERT_EQ(TamrCbcEncryptChunks(ctx.cipher(), c.first, c.chunkSize, at, at, length),
                          TAMR_ERROR_NONE);
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), at)) << "offset " << offset;
                // Decrypting in place must bring back the plaintext, so the decrypt side has to
                // rebuild the same per-chunk IVs from first.
                ASSERT_EQ(TamrCbcDecryptChunks(ctx.cipher(), c.first, c.chunkSize, at, at, length),
                          TAMR_ERROR_NONE);
                EXPECT_TRUE(std::equal(plain.begin(), plain.end(), at)) << "offset " << offset;
            }

            Bytes back(length);
            ASSERT_EQ(
                TamrCbcDecryptChunks(ctx.cipher(), c.first, c.chunkSize, cipher.data(), back.data(), length),
                TAMR_ERROR_NONE);
            EXPECT_EQ(back, plain);
        }
    }
}

// The name generator gives each instance its implementation's name as suffix, such as
// Implementations/TamrAesEngines.ChunkCallsEqualOneCbcCallPerChunk/Tables.
INSTANTIATE_TEST_SUITE_P(Implementations, TamrAesEngines, ::testing::ValuesIn(kAesImplementations),
                         [](const auto& p) { return implementationName(p.param); });

class TamrAes : public ::testing::Test {
protected:
    void SetUp() override { ensureOperational(); }
};

// Each case first asks with a null record and expects the needed size back. It then offers one
// byte less and expects the same refusal with memory untouched, and only then sets up at the exact
// size.
TEST_F(TamrAes, SetupReportsRecordSizeAndLeavesRecordAloneUntilItFits) {
    const Bytes key = randomBytes(32);
    struct Case {
        std::uint32_t keyBits, direction, size;
    } cases[] = {
        {128, TAMR_DIRECTION_ENCRYPT, 216}, {128, TAMR_DIRECTION_DECRYPT, 216},
        {128, TAMR_DIRECTION_BOTH, 392},    {192, TAMR_DIRECTION_ENCRYPT, 248},
        {192, TAMR_DIRECTION_BOTH, 456},    {256, TAMR_DIRECTION_ENCRYPT, 280},
        {256, TAMR_DIRECTION_BOTH, 520},
    };
    for (const Case& c : cases) {
        std::uint32_t size = 0;
        // The key buffer has 32 bytes in every case; keyBits tells setup how many of them it uses.
        EXPECT_EQ(TamrAesSetup(128, key.data(), c.keyBits, c.direction, nullptr, &size),
                  TAMR_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, c.size);
        Bytes mem(c.size, 0xAA);
        // One byte short must still be refused; the 0xAA fill checked below shows nothing was
        // written into the short buffer.
        size = c.size - 1;
        EXPECT_EQ(TamrAesSetup(128, key.data(), c.keyBits, c.direction, mem.data(), &size),
                  TAMR_ERROR_BUFFER_TOO_SMALL);
        // The refusal writes the real requirement back into size, so the next call can pass it
        // straight on.
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(mem, Bytes(c.size, 0xAA));
        EXPECT_EQ(TamrAesSetup(128, key.data(), c.keyBits, c.direction, mem.data(), &size), TAMR_ERROR_NONE);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(TamrRelease(mem.data()), TAMR_ERROR_NONE);
    }
    // Mode setups answer the size query over an existing AES record, and both ECB and CBC are
    // expected to need 24 bytes.
    for (const auto& setup : {TamrEcbSetup, TamrCbcSetup}) {
        AesContext ctx(key, TAMR_DIRECTION_ENCRYPT, TAMR_KIND_AES);
        std::uint32_t size = 0;
        EXPECT_EQ(setup(ctx.aes.get(), nullptr, &size), TAMR_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, 24u);
    }
}

// Each row breaks its named check plus later ones: the block-size row also has a null key, a bad
// key length, no direction and no size word, yet must report the block size. The expected codes
// thus fix the order in which the checks run.
TEST_F(TamrAes, SetupArgumentChecksInOrder) {
    const Bytes key(32, 1);
    std::uint8_t mem[600];
    std::uint32_t size = sizeof mem;
    struct Case {
        const char* what;
        std::uint32_t blockBits;
        const std::uint8_t* key;
        std::uint32_t keyBits, direction;
        std::uint32_t* size;
        std::uint32_t expected;
    } cases[] = {
        {"block size", 256, nullptr, 100, 0, nullptr, TAMR_ERROR_BAD_BLOCK_SIZE},
        {"no key", 128, nullptr, 100, 0, nullptr, TAMR_ERROR_NULL_KEY},
        {"key length", 128, key.data(), 160, 0, nullptr, TAMR_ERROR_BAD_KEY_LENGTH},
        {"no direction", 128, key.data(), 128, 0, nullptr, TAMR_ERROR_BAD_DIRECTION},
        {"stray direction bit", 128, key.data(), 128, 5, &size, TAMR_ERROR_BAD_DIRECTION},
        {"no size word", 128, key.data(), 128, 1, nullptr, TAMR_ERROR_NULL_SIZE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TamrAesSetup(c.blockBits, c.key, c.keyBits, c.direction, mem, c.size), c.expected)
            << c.what;

    AesContext aes(key, TAMR_DIRECTION_ENCRYPT, TAMR_KIND_AES);
    Record hash;
    ASSERT_EQ(hash.setup(TamrSha1Setup), TAMR_ERROR_NONE);
    // For both mode setups, a null AES record, a hash record in its place and a missing size word
    // each have their own code.
    for (const auto& setup : {TamrEcbSetup, TamrCbcSetup}) {
        EXPECT_EQ(setup(nullptr, mem, &size), TAMR_ERROR_NULL_CONTEXT);
        EXPECT_EQ(setup(hash.get(), mem, &size), TAMR_ERROR_NOT_AES);
        EXPECT_EQ(setup(aes.aes.get(), mem, nullptr), TAMR_ERROR_NULL_SIZE);
    }
}

TEST_F(TamrAes, CipherCallsRejectMisuse) {
    const Bytes key = randomBytes(16);
    AesContext raw(key, TAMR_DIRECTION_ENCRYPT, TAMR_KIND_AES);
    AesContext ecb(key, TAMR_DIRECTION_ENCRYPT, TAMR_KIND_ECB);
    AesContext cbc(key, TAMR_DIRECTION_BOTH, TAMR_KIND_CBC);
    Record hash;
    ASSERT_EQ(hash.setup(TamrSha1Setup), TAMR_ERROR_NONE);
    std::uint8_t in[64] = {}, out[64], iv[16] = {};
    using Call = std::uint32_t (*)(void*, std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint8_t*,
                                   std::uint32_t);
    struct Case {
        const char* what;
        Call call;
        void* record;
        std::uint8_t* iv;
        std::uint32_t ivLength;
        const std::uint8_t* in;
        std::uint8_t* out;
        std::uint32_t length;
        std::uint32_t expected;
    } cases[] = {
        {"no record", TamrEncrypt, nullptr, nullptr, 0, in, out, 16, TAMR_ERROR_NULL_CONTEXT},
        {"no input", TamrEncrypt, raw.cipher(), nullptr, 0, nullptr, out, 16, TAMR_ERROR_NULL_INPUT},
        {"no output", TamrEncrypt, raw.cipher(), nullptr, 0, in, nullptr, 16, TAMR_ERROR_NULL_OUTPUT},
        {"zero length", TamrEncrypt, raw.cipher(), nullptr, 0, in, out, 0, TAMR_ERROR_BAD_DATA_LENGTH},
        {"raw AES two blocks", TamrEncrypt, raw.cipher(), nullptr, 0, in, out, 32,
         TAMR_ERROR_BAD_DATA_LENGTH},
        {"raw AES with IV", TamrEncrypt, raw.cipher(), iv, 16, in, out, 16, TAMR_ERROR_IV_NOT_ALLOWED},
        {"raw AES wrong direction", TamrDecrypt, raw.cipher(), nullptr, 0, in, out, 16,
         TAMR_ERROR_NO_FUNCTION},
        {"ECB wrong direction", TamrDecrypt, ecb.cipher(), nullptr, 0, in, out, 16, TAMR_ERROR_NO_FUNCTION},
        {"ECB IV without length", TamrEncrypt, ecb.cipher(), iv, 0, in, out, 16, TAMR_ERROR_IV_MISMATCH},
        {"ECB with IV", TamrEncrypt, ecb.cipher(), iv, 16, in, out, 16, TAMR_ERROR_IV_NOT_ALLOWED},
        {"ECB partial block", TamrEncrypt, ecb.cipher(), nullptr, 0, in, out, 20, TAMR_ERROR_BAD_DATA_LENGTH},
        {"CBC length without IV", TamrEncrypt, cbc.cipher(), nullptr, 16, in, out, 16,
         TAMR_ERROR_IV_MISMATCH},
        {"CBC no IV", TamrEncrypt, cbc.cipher(), nullptr, 0, in, out, 16, TAMR_ERROR_NULL_IV},
        {"CBC short IV", TamrDecrypt, cbc.cipher(), iv, 8, in, out, 16, TAMR_ERROR_BAD_IV_LENGTH},
        {"CBC partial block", TamrEncrypt, cbc.cipher(), iv, 16, in, out, 24, TAMR_ERROR_BAD_DATA_LENGTH},
        {"hash record", TamrEncrypt, hash.get(), nullptr, 0, in, out, 16, TAMR_ERROR_BAD_CONTEXT},
    };
    // Each row is a usable call apart from the misuse it names, so the expected code shows which
    // check fired.
    for (const Case& c : cases)
        EXPECT_EQ(c.call(c.record, c.iv, c.ivLength, c.in, c.out, c.length), c.expected) << c.what;

    // A mode record whose AES record was released first no longer has a cipher behind it.
    cbc.aes.release();
    // Both the block call and the bulk chunk call notice the released AES record.
    EXPECT_EQ(TamrEncrypt(cbc.cipher(), iv, 16, in, out, 16), TAMR_ERROR_NOT_AES);
    EXPECT_EQ(TamrCbcEncryptChunks(cbc.cipher(), 0, 512, in, out, 64), TAMR_ERROR_NOT_AES);
}

// A chunk size that is not a multiple of 16 is refused only when the data spans more than one
// chunk. For example, 208 bytes in 100-byte chunks would split blocks, while 96 bytes fit in one
// chunk of six whole blocks.
TEST_F(TamrAes, ChunkCallsRejectMisuse) {
    const Bytes key = randomBytes(16);
    AesContext cbcEnc(key, TAMR_DIRECTION_ENCRYPT, TAMR_KIND_CBC);
    // An ECB record can encrypt, yet the chunk calls refuse it because they run CBC only.
    AesContext ecb(key, TAMR_DIRECTION_BOTH, TAMR_KIND_ECB);
    Bytes in(1024), out(1024);
    struct Case {
        const char* what;
        bool encrypt;
        void* record;
        std::uint32_t chunkSize;
        std::size_t length;
        std::uint32_t expected;
    } cases[] = {
        {"no record", true, nullptr, 512, 512, TAMR_ERROR_NULL_CONTEXT},
        {"ECB record", true, ecb.cipher(), 512, 512, TAMR_ERROR_BAD_CONTEXT},
        {"wrong direction", false, cbcEnc.cipher(), 512, 512, TAMR_ERROR_NO_FUNCTION},
        {"zero length", true, cbcEnc.cipher(), 512, 0, TAMR_ERROR_BAD_DATA_LENGTH},
        {"partial block", true, cbcEnc.cipher(), 512, 520, TAMR_ERROR_BAD_DATA_LENGTH},
        {"zero chunk size", true, cbcEnc.cipher(), 0, 512, TAMR_ERROR_BAD_DATA_LENGTH},
        {"chunks of partial blocks", true, cbcEnc.cipher(), 100, 208, TAMR_ERROR_BAD_DATA_LENGTH},
        {"one chunk shorter than an odd chunk size", true, cbcEnc.cipher(), 100, 96, TAMR_ERROR_NONE},
    };
    for (const Case& c : cases) {
        const auto call = c.encrypt ? TamrCbcEncryptChunks : TamrCbcDecryptChunks;
        EXPECT_EQ(call(c.record, 0, c.chunkSize, in.data(), out.data(), c.length), c.expected) << c.what;
    }
    EXPECT_EQ(TamrCbcEncryptChunks(cbcEnc.cipher(), 0, 512, nullptr, out.data(), 512), TAMR_ERROR_NULL_INPUT);
    EXPECT_EQ(TamrCbcEncryptChunks(cbcEnc.cipher(), 0, 512, in.data(), nullptr, 512), TAMR_ERROR_NULL_OUTPUT);
}

TEST(TamrIv, GeneratorWordsAreLittleEndianAndSeedIsNeverWritten) {
    // x(n+1) = (1103515245 x(n) + 12345) mod 2^31 from 0: 12345, 1406932606, 654583775, 1449466924.
    Bytes iv(16);
    // Each value is written as a little-endian 32-bit word: 12345 is 0x3039, so the first word
    // reads 39 30 00 00.
    ASSERT_EQ(TamrMakeIv32(0, iv.data(), 16), TAMR_ERROR_NONE);
    EXPECT_EQ(toHex(iv), "39300000"
                         "7e16dc53"
                         "df270427"
                         "2c1c6556");
    // A seed with its top bit set: only the generated values appear, each below 2^31.
    Bytes top(8);
    ASSERT_EQ(TamrMakeIv32(0xFFFFFFFFu, top.data(), 8), TAMR_ERROR_NONE);
    EXPECT_EQ(toHex(top), "cce1393e"
                          "157c3911");

    // Six bytes is refused as a length, while a zero length gets the same code as a null pointer.
    EXPECT_EQ(TamrMakeIv32(0, iv.data(), 6), TAMR_ERROR_BAD_OUTPUT_LENGTH);
    EXPECT_EQ(TamrMakeIv32(0, iv.data(), 0), TAMR_ERROR_NULL_OUTPUT);
    EXPECT_EQ(TamrMakeIv32(0, nullptr, 16), TAMR_ERROR_NULL_OUTPUT);
}

TEST(TamrIv, SwapBytesReversesEachWord) {
    std::uint32_t words[2] = {0x01020304u, 0xA0B0C0D0u};
    // The count is in words, not bytes, and the swap is done in place.
    ASSERT_EQ(TamrSwapBytes32(words, 2), TAMR_ERROR_NONE);
    EXPECT_EQ(words[0], 0x04030201u);
    EXPECT_EQ(words[1], 0xD0C0B0A0u);
}

} // namespace
