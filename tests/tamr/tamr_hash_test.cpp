// SHA-1, SHA-256 and HMAC-SHA-1 against the NIST CAVP and RFC 2202 files; the random generator against
// an independent rendering of its construction over OpenSSL's SHA-1 compression; misuse of all of them.
#define OPENSSL_SUPPRESS_DEPRECATED // SHA1_Transform: the raw compression function the generator is built on
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "tamr_fixture.h"

using namespace tamrtest;

namespace {

class TamrHash : public ::testing::Test {
protected:
    void SetUp() override { ensureOperational(); }
};

// The known answers on every compression engine the processor has (the portable one and the SHA
// instructions): the vectors, HMAC and the generator, and the module's own self test.
class TamrShaEngines : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override {
        ensureOperational();
        if (TamrSetShaImplementation(GetParam()) != TAMR_ERROR_NONE)
            GTEST_SKIP() << shaImplementationName(GetParam()) << " is not supported by this processor";
        // Confirms the switch took hold, so every check below really runs on the requested engine.
        ASSERT_EQ(TamrGetShaImplementation(), GetParam());
    }
    void TearDown() override { TamrSetShaImplementation(TAMR_SHA_IMPL_AUTO); }
};

// Digest of msg on a (reused) record; the message goes in in pieces of the given sizes, cycled.
Bytes digest(void* record, const Bytes& msg, std::uint32_t digestBytes,
             std::initializer_list<std::size_t> pieces) {
    std::size_t off = 0;
    // The piece list repeats until msg is used up, with the last piece cut to what remains: {1,
    // 63, 64, 65, 7} over 300 bytes feeds 1, 63, 64, 65, 7, 1, 63 and 36.
    for (auto it = pieces.begin(); off < msg.size(); ++it) {
        if (it == pieces.end())
            it = pieces.begin();
        const std::size_t n = std::min(*it, msg.size() - off);
        EXPECT_EQ(TamrHashAdd(record, msg.data() + off, static_cast<std::uint32_t>(n)), TAMR_ERROR_NONE);
        off += n;
    }
    // An empty message adds nothing and goes straight to TamrHashOut, as the Len 0 records need.
    Bytes out(digestBytes);
    EXPECT_EQ(TamrHashOut(record, out.data(), digestBytes), TAMR_ERROR_NONE);
    return out;
}

// One hash to test: recordSize is the answer the size query must give, and folder and prefix build
// file paths such as hashes/SHA2/SHA256ShortMsg.rsp.
struct HashKind {
    const char* name;
    std::uint32_t (*setup)(void*, std::uint32_t*);
    std::uint32_t digestBytes;
    std::uint32_t recordSize;
    const char* folder;
    const char* prefix;
};
constexpr HashKind kHashes[] = {{"SHA-1", TamrSha1Setup, 20, 124, "hashes/SHA1", "SHA1"},
                                {"SHA-256", TamrSha256Setup, 32, 136, "hashes/SHA2", "SHA256"}};

TEST_P(TamrShaEngines, CavpShortLongAndMonteCarloMessages) {
    const auto root = cavpRoot();
    if (root.empty())
        FAIL() << "the CAVP vectors of python3-cryptography-vectors are missing (scripts/setup installs them)";
    for (const HashKind& h : kHashes) {
        SCOPED_TRACE(h.name);
        Record rec;
        std::uint32_t size = 0;
        ASSERT_EQ(h.setup(nullptr, &size), TAMR_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, h.recordSize);
        ASSERT_EQ(rec.setup(h.setup), TAMR_ERROR_NONE);
        // One record for every message: each output leaves it ready for the next message.
        for (const char* set : {"ShortMsg", "LongMsg"}) {
            for (const VectorRecord& r :
                 readVectorFile(root / h.folder / (std::string(h.prefix) + set + ".rsp"))) {
                if (!r.has("Len"))
                    continue;
                Bytes msg = r.bytes("Msg");
                // Len counts bits; resizing to Len / 8 bytes drops the placeholder byte that a Len
                // 0 record carries in Msg.
                msg.resize(static_cast<std::size_t>(r.number("Len") / 8));
                const std::string md = r.fields.at("MD");
                // One piece of 1 MiB puts each of these messages in with a single call; the second
                // pass cuts the same message into ragged pieces across 64-byte boundaries.
                ASSERT_EQ(toHex(digest(rec.get(), msg, h.digestBytes, {1 << 20})), md)
                    << set << " Len " << r.number("Len");
                ASSERT_EQ(toHex(digest(rec.get(), msg, h.digestBytes, {1, 63, 64, 65, 7})), md)
                    << set << " pieces";
            }
        }
        // Monte Carlo: MD(i) = H(MD(i-3) || MD(i-2) || MD(i-1)), 1000 steps per checkpoint.
        const auto monte = readVectorFile(root / h.folder / (std::string(h.prefix) + "Monte.rsp"));
        Bytes seed;
        int checkpoints = 0;
        for (const VectorRecord& r : monte) {
            if (r.has("Seed")) {
                seed = r.bytes("Seed");
                continue;
            }
            if (!r.has("MD"))
                continue;
            // a, b and c start as the seed; after 1000 steps c is the checkpoint, and it becomes
            // the seed of the next one.
            Bytes a = seed, b = seed, c = seed;
            for (int i = 0; i < 1000; ++i) {
                Bytes m = a;
                m.insert(m.end(), b.begin(), b.end());
                m.insert(m.end(), c.begin(), c.end());
                a = b;
                b = c;
                c = digest(rec.get(), m, h.digestBytes, {1 << 20});
            }
            ASSERT_EQ(toHex(c), r.fields.at("MD")) << "checkpoint " << r.number("COUNT");
            seed = c;
            ++checkpoints;
        }
        EXPECT_EQ(checkpoints, 100);
    }
}

TEST_P(TamrShaEngines, HmacRfc2202AndRecordReuse) {
    const auto root = cavpRoot();
    if (root.empty())
        FAIL() << "the RFC 2202 vectors of python3-cryptography-vectors are missing (scripts/setup installs them)";
    int checked = 0;
    // Every record with a Key is one RFC 2202 case, and each case gets fresh inner, outer and HMAC
    // records.
    for (const VectorRecord& r : readVectorFile(root / "HMAC/rfc-2202-sha1.txt")) {
        if (!r.has("Key"))
            continue;
        const Bytes key = r.bytes("Key"), msg = r.bytes("Msg");
        Record inner, outer, hmac;
        ASSERT_EQ(inner.setup(TamrSha1Setup), TAMR_ERROR_NONE);
        ASSERT_EQ(outer.setup(TamrSha1Setup), TAMR_ERROR_NONE);
        std::uint32_t size = 0;
        // HMAC setup takes two SHA-1 records, and its size query is expected to answer 280 bytes
        // for every key length in the file.
        ASSERT_EQ(TamrHmacSetup(inner.get(), outer.get(), key.data(), static_cast<std::uint32_t>(key.size()),
                                nullptr, &size),
                  TAMR_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, 280u);
        ASSERT_EQ(hmac.setup([&](void* rec, std::uint32_t* s) {
            return TamrHmacSetup(inner.get(), outer.get(), key.data(), static_cast<std::uint32_t>(key.size()),
                                 rec, s);
        }),
                  TAMR_ERROR_NONE);
        // Twice on the same record, the second time in two pieces: each MAC is of its own message alone.
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 0) {
                ASSERT_EQ(TamrHmacAdd(hmac.get(), msg.data(), static_cast<std::uint32_t>(msg.size())),
                          TAMR_ERROR_NONE);
            } else {
                // The halves split at msg.size() / 2, so for odd lengths the second piece is one
                // byte longer.
                const auto half = static_cast<std::uint32_t>(msg.size() / 2);
                ASSERT_EQ(TamrHmacAdd(hmac.get(), msg.data(), half), TAMR_ERROR_NONE);
                ASSERT_EQ(
                    TamrHmacAdd(hmac.get(), msg.data() + half, static_cast<std::uint32_t>(msg.size()) - half),
                    TAMR_ERROR_NONE);
            }
            Bytes mac(20);
            ASSERT_EQ(TamrHmacOut(hmac.get(), mac.data(), 20), TAMR_ERROR_NONE);
            EXPECT_EQ(toHex(mac), r.fields.at("MD")) << "key of " << key.size() << " bytes, pass " << pass;
        }
        hmac.release();
        ++checked;
    }
    // RFC 2202 gives seven HMAC-SHA-1 cases.
    EXPECT_EQ(checked, 7);
}

// Two record pairs are needed because HMAC setup takes separate inner and outer hash records.
TEST_F(TamrHash, HashAndHmacMisuse) {
    Record sha1, sha1b, sha256, sha256b, hmac;
    ASSERT_EQ(sha1.setup(TamrSha1Setup), TAMR_ERROR_NONE);
    ASSERT_EQ(sha1b.setup(TamrSha1Setup), TAMR_ERROR_NONE);
    ASSERT_EQ(sha256.setup(TamrSha256Setup), TAMR_ERROR_NONE);
    ASSERT_EQ(sha256b.setup(TamrSha256Setup), TAMR_ERROR_NONE);
    const Bytes key(16, 7);
    ASSERT_EQ(hmac.setup([&](void* r, std::uint32_t* s) {
        return TamrHmacSetup(sha1.get(), sha1b.get(), key.data(), 16, r, s);
    }),
              TAMR_ERROR_NONE);
    AesContext aes(key, TAMR_DIRECTION_ENCRYPT, TAMR_KIND_AES);
    std::uint8_t out[32], mem[400];
    std::uint32_t size = sizeof mem;

    EXPECT_EQ(TamrHashAdd(nullptr, key.data(), 1), TAMR_ERROR_NULL_CONTEXT);
    EXPECT_EQ(TamrHashAdd(aes.cipher(), key.data(), 1), TAMR_ERROR_BAD_CONTEXT);
    EXPECT_EQ(TamrHashAdd(sha1.get(), nullptr, 1), TAMR_ERROR_NULL_INPUT);
    // A zero length is reported with the null-input code, not a length code.
    EXPECT_EQ(TamrHashAdd(sha1.get(), key.data(), 0), TAMR_ERROR_NULL_INPUT);
    // The output length must match the digest: 16 for SHA-1 and 20 for SHA-256 are both refused.
    EXPECT_EQ(TamrHashOut(sha1.get(), out, 16), TAMR_ERROR_BAD_DATA_LENGTH);
    EXPECT_EQ(TamrHashOut(sha256.get(), out, 20), TAMR_ERROR_BAD_DATA_LENGTH);
    EXPECT_EQ(TamrHashOut(sha1.get(), nullptr, 20), TAMR_ERROR_NULL_OUTPUT);
    EXPECT_EQ(TamrSha1Setup(mem, nullptr), TAMR_ERROR_NULL_SIZE);

    EXPECT_EQ(TamrHmacSetup(nullptr, sha1b.get(), key.data(), 16, mem, &size), TAMR_ERROR_NULL_CONTEXT);
    // Two SHA-256 records give UNSUPPORTED_HASH, while a SHA-1 inner with a SHA-256 outer gives
    // BAD_CONTEXT.
    EXPECT_EQ(TamrHmacSetup(sha256.get(), sha256b.get(), key.data(), 16, mem, &size),
              TAMR_ERROR_UNSUPPORTED_HASH);
    EXPECT_EQ(TamrHmacSetup(aes.cipher(), sha1b.get(), key.data(), 16, mem, &size), TAMR_ERROR_BAD_CONTEXT);
    EXPECT_EQ(TamrHmacSetup(sha1.get(), nullptr, key.data(), 16, mem, &size), TAMR_ERROR_NULL_CONTEXT);
    EXPECT_EQ(TamrHmacSetup(sha1.get(), sha256.get(), key.data(), 16, mem, &size), TAMR_ERROR_BAD_CONTEXT);
    EXPECT_EQ(TamrHmacSetup(sha1.get(), sha1b.get(), nullptr, 16, mem, &size), TAMR_ERROR_NULL_INPUT);
    EXPECT_EQ(TamrHmacSetup(sha1.get(), sha1b.get(), key.data(), 0, mem, &size), TAMR_ERROR_NULL_INPUT);
    EXPECT_EQ(TamrHmacSetup(sha1.get(), sha1b.get(), key.data(), 16, mem, nullptr), TAMR_ERROR_NULL_SIZE);

    // HMAC calls refuse a plain hash record, and a zero output length gets the null-output code,
    // like a null pointer.
    EXPECT_EQ(TamrHmacAdd(sha1.get(), key.data(), 16), TAMR_ERROR_BAD_CONTEXT);
    EXPECT_EQ(TamrHmacAdd(hmac.get(), nullptr, 16), TAMR_ERROR_NULL_INPUT);
    EXPECT_EQ(TamrHmacOut(hmac.get(), out, 12), TAMR_ERROR_BAD_OUTPUT_LENGTH);
    EXPECT_EQ(TamrHmacOut(hmac.get(), out, 0), TAMR_ERROR_NULL_OUTPUT);
    EXPECT_EQ(TamrHmacOut(hmac.get(), nullptr, 20), TAMR_ERROR_NULL_OUTPUT);
}

// The generator rendered independently: big numbers from OpenSSL's BIGNUM and G from its SHA-1
// compression function (SHA1_Transform from the initial value, no padding).
class ReferenceRng {
public:
    // The seed is read as a big-endian number and becomes the starting XKEY.
    explicit ReferenceRng(const Bytes& seed) {
        BN_bin2bn(seed.data(), static_cast<int>(seed.size()), m_xkey);
    }
    ~ReferenceRng() {
        BN_free(m_xkey);
        BN_free(m_mod);
        BN_CTX_free(m_ctx);
    }
    // One step: XVAL = (XKEY + additional) mod 2^512, x = G(XVAL), then XKEY = (XKEY + x + 1) mod
    // 2^512; x is the 20-byte output.
    Bytes next(const Bytes& additional) {
        BIGNUM* a = BN_bin2bn(additional.data(), static_cast<int>(additional.size()), nullptr);
        BIGNUM* xval = BN_new();
        BN_mod_add(xval, m_xkey, a, m_mod, m_ctx);
        std::uint8_t block[64];
        // XVAL goes into the compression function as a 64-byte big-endian block, left-padded with
        // zeros, so a short value sits at the right end.
        BN_bn2binpad(xval, block, 64);
        SHA_CTX sha;
        SHA1_Init(&sha);
        SHA1_Transform(&sha, block);
        // h0 to h4 are SHA-1's chaining words after one compression; writing each one big-endian
        // gives the 20 output bytes.
        const unsigned int h[5] = {sha.h0, sha.h1, sha.h2, sha.h3, sha.h4};
        Bytes x;
        for (unsigned int w : h)
            for (int s = 24; s >= 0; s -= 8)
                x.push_back(static_cast<std::uint8_t>(w >> s));
        BIGNUM* xb = BN_bin2bn(x.data(), 20, nullptr);
        BN_mod_add(m_xkey, m_xkey, xb, m_mod, m_ctx);
        // Adding 1 can reach 2^512 again, for instance when XKEY + x is 2^512 - 1, so the sum is
        // reduced once more.
        BN_add_word(m_xkey, 1);
        BN_mod(m_xkey, m_xkey, m_mod, m_ctx);
        BN_free(a);
        BN_free(xval);
        BN_free(xb);
        return x;
    }

private:
    // Default member initialisers run before the constructor body, so m_xkey and m_mod exist when
    // the seed is loaded.
    BN_CTX* m_ctx = BN_CTX_new();
    BIGNUM* m_xkey = BN_new();
    // The modulus is 2^512, a single set bit 512.
    BIGNUM* m_mod = [] {
        BIGNUM* m = BN_new();
        BN_set_bit(m, 512);
        return m;
    }();
};

// Returning moves the Record: the vector's buffer moves with it, so the record memory keeps its
// address. m_live passes over as well, so only one owner releases it.
Record makeRng(const Bytes& seed) {
    Record r;
    EXPECT_EQ(r.setup([&](void* rec, std::uint32_t* s) {
        return TamrRngSetup(seed.data(), static_cast<std::uint32_t>(seed.size()), rec, s);
    }),
              TAMR_ERROR_NONE);
    return r;
}

// No additional input goes as a null pointer with length 0, the only empty form RngMisuse accepts;
// output is asked for as 20 bytes here.
Bytes rngOut(Record& r, const Bytes& additional, std::uint32_t expectedRc = TAMR_ERROR_NONE) {
    Bytes out(20);
    EXPECT_EQ(TamrRngOut(r.get(), additional.empty() ? nullptr : additional.data(),
                         static_cast<std::uint32_t>(additional.size()), out.data(), 20),
              expectedRc);
    return out;
}

TEST_P(TamrShaEngines, RngFollowsItsConstructionForAnySeedAndAdditionalInput) {
    // The self test's known answer: seed "1234567890", no additional input.
    const Bytes kat = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
    {
        Record r = makeRng(kat);
        ReferenceRng ref(kat);
        EXPECT_EQ(toHex(rngOut(r, {})), toHex(ref.next({})));
    }
    for (int i = 0; i < 20; ++i) {
        // Seed length runs from 1 to 64 bytes: a random byte r gives r % 64 + 1.
        const Bytes seed = randomBytes(1 + randomBytes(1)[0] % 64);
        Record r = makeRng(seed);
        ReferenceRng ref(seed);
        for (int k = 0; k < 4; ++k) {
            // No input, short inputs, and full 64-byte inputs whose sum with XKEY wraps around 2^512.
            const Bytes additional = k == 0 ? Bytes{} : k == 3 ? Bytes(64, 0xFF) : randomBytes(1 + i % 64);
            ASSERT_EQ(toHex(rngOut(r, additional)), toHex(ref.next(additional))) << "seed " << toHex(seed);
        }
    }
}

// Powers the module back on and reruns init and the self test with the chosen engine in place.
TEST_P(TamrShaEngines, SelfTestPassesOnTheEngine) {
    TamrSetState(TAMR_STATE_POWER_ON);
    ASSERT_EQ(TamrInit(), TAMR_ERROR_NONE); // keeps the engine chosen above
    Bytes work(2048, 0x05);
    EXPECT_EQ(TamrTest(work.data(), 2048), TAMR_ERROR_NONE);
    EXPECT_EQ(TamrGetShaImplementation(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Implementations, TamrShaEngines,
                         ::testing::Values(TAMR_SHA_IMPL_PORTABLE, TAMR_SHA_IMPL_SHANI),
                         [](const auto& p) { return shaImplementationName(p.param); });

TEST_F(TamrHash, RngContinuousTestRefusesARepeatAndRecovers) {
    const Bytes seed = randomBytes(64);
    Record r = makeRng(seed);
    const Bytes x = rngOut(r, {});
    // XKEY is now XKEY0 + x + 1; additional input 2^512 - x - 1 (all ones minus x) brings XVAL back to XKEY0.
    Bytes back(64, 0xFF);
    // Bytes 44 to 63 are the low 20 bytes of the big-endian 512-bit value, so complementing x
    // there gives 2^512 - 1 - x.
    for (int i = 0; i < 20; ++i)
        back[44 + i] = static_cast<std::uint8_t>(~x[i]);
    Bytes out(20, 0xCC);
    EXPECT_EQ(TamrRngOut(r.get(), back.data(), 64, out.data(), 20), TAMR_ERROR_RNG_STUCK);
    EXPECT_EQ(out, Bytes(20, 0xCC)); // nothing delivered
    // The refused call does not block the record: the next plain call succeeds and yields a value
    // other than x.
    const Bytes next = rngOut(r, {});
    EXPECT_NE(next, x);

    // Additional input equal to XKEY, and an all-zero key without additional input.
    Record same = makeRng(seed);
    rngOut(same, seed, TAMR_ERROR_RNG_STUCK);
    Record zero = makeRng(Bytes(1, 0));
    rngOut(zero, {}, TAMR_ERROR_RNG_STUCK);
}

// Seeds of 1 to 64 bytes are accepted and 65 is refused. Additional input must be either null with
// length 0 or 1 to 64 bytes behind a pointer, and 16 output bytes are refused.
TEST_F(TamrHash, RngMisuse) {
    const Bytes seed(65, 1);
    std::uint8_t mem[128], out[20];
    std::uint32_t size = 0;
    EXPECT_EQ(TamrRngSetup(seed.data(), 10, nullptr, &size), TAMR_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 128u);
    EXPECT_EQ(TamrRngSetup(nullptr, 10, mem, &size), TAMR_ERROR_NULL_INPUT);
    EXPECT_EQ(TamrRngSetup(seed.data(), 0, mem, &size), TAMR_ERROR_NULL_INPUT);
    EXPECT_EQ(TamrRngSetup(seed.data(), 65, mem, &size), TAMR_ERROR_BAD_INPUT_LENGTH);
    EXPECT_EQ(TamrRngSetup(seed.data(), 10, mem, nullptr), TAMR_ERROR_NULL_SIZE);

    Record r = makeRng(Bytes(seed.begin(), seed.begin() + 10));
    Record sha;
    ASSERT_EQ(sha.setup(TamrSha1Setup), TAMR_ERROR_NONE);
    EXPECT_EQ(TamrRngOut(nullptr, nullptr, 0, out, 20), TAMR_ERROR_NULL_CONTEXT);
    EXPECT_EQ(TamrRngOut(sha.get(), nullptr, 0, out, 20), TAMR_ERROR_BAD_CONTEXT);
    EXPECT_EQ(TamrRngOut(r.get(), seed.data(), 65, out, 20), TAMR_ERROR_BAD_INPUT_LENGTH);
    EXPECT_EQ(TamrRngOut(r.get(), seed.data(), 0, out, 20), TAMR_ERROR_BAD_INPUT_LENGTH);
    EXPECT_EQ(TamrRngOut(r.get(), nullptr, 5, out, 20), TAMR_ERROR_BAD_INPUT_LENGTH);
    EXPECT_EQ(TamrRngOut(r.get(), nullptr, 0, nullptr, 20), TAMR_ERROR_NULL_OUTPUT);
    EXPECT_EQ(TamrRngOut(r.get(), nullptr, 0, out, 16), TAMR_ERROR_BAD_OUTPUT_LENGTH);
}

} // namespace
