// The AES Monte Carlo procedure of the AES validation suite (100 outer rounds of 1000 chained block
// operations, the key changing every round), ECB and CBC, both directions, 128/192/256-bit keys, run
// through the module's calls on every engine. Debian ships no Monte Carlo answer files, so OpenSSL runs
// the same procedure as the reference; every round's output is compared.
#include "tamr_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

using namespace tamrtest;

namespace {

using Block = std::array<std::uint8_t, 16>;
// One block operation under the current key: ECB in, or CBC in with the chaining value in `iv`.
using BlockOp = std::function<Block(const Bytes& key, const Block& in, Block& iv)>;

// The next key: the key XORed with the last key-length bits of the last two outputs.
Bytes nextKey(const Bytes& key, const Block& previous, const Block& last) {
    Bytes tail(previous.begin(), previous.end());
    tail.insert(tail.end(), last.begin(), last.end());
    Bytes k = key;
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] ^= tail[tail.size() - k.size() + i];
    return k;
}

// Runs the procedure and returns the output of every outer round.
std::vector<Block> monteCarlo(bool cbc, Bytes key, Block text, Block iv, const BlockOp& op) {
    std::vector<Block> rounds;
    for (int i = 0; i < 100; ++i) {
        Block previous{}, out{}, chain = iv;
        Block in = text;
        for (int j = 0; j < 1000; ++j) {
            previous = out;
            out = op(key, in, chain);
            // ECB feeds each output back in; CBC feeds the previous chaining value (the IV first).
            in = cbc ? (j == 0 ? iv : previous) : out;
        }
        rounds.push_back(out);
        key = nextKey(key, previous, out);
        if (cbc) {
            iv = out;
            text = previous;
        } else {
            text = out;
        }
    }
    return rounds;
}

Block openSslBlock(const Bytes& key, const Block& in, bool encrypt) {
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Block out{};
    int n = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// OpenSSL as the reference: CBC chaining done by hand around single-block ECB.
Block reference(bool cbc, bool encrypt, const Bytes& key, const Block& in, Block& chain) {
    if (!cbc)
        return openSslBlock(key, in, encrypt);
    if (encrypt) {
        Block x;
        for (int k = 0; k < 16; ++k)
            x[k] = in[k] ^ chain[k];
        chain = openSslBlock(key, x, true);
        return chain;
    }
    Block out = openSslBlock(key, in, false);
    for (int k = 0; k < 16; ++k)
        out[k] ^= chain[k];
    chain = in;
    return out;
}

// The module, with one record per key (the key changes only between outer rounds) and its IV buffer.
class ModuleOp {
public:
    ModuleOp(bool cbc, bool encrypt) : m_cbc(cbc), m_encrypt(encrypt) {}
    Block operator()(const Bytes& key, const Block& in, Block& chain) {
        if (!m_ctx || key != m_key) {
            m_ctx.reset();
            m_ctx =
                std::make_unique<AesContext>(key, m_encrypt ? 1u : 2u, m_cbc ? TAMR_KIND_CBC : TAMR_KIND_ECB);
            EXPECT_EQ(m_ctx->rc, TAMR_ERROR_NONE);
            m_key = key;
        }
        Block out{};
        auto call = m_encrypt ? TamrEncrypt : TamrDecrypt;
        std::uint32_t rc = m_cbc ? call(m_ctx->cipher(), chain.data(), 16, in.data(), out.data(), 16)
                                 : call(m_ctx->cipher(), nullptr, 0, in.data(), out.data(), 16);
        EXPECT_EQ(rc, TAMR_ERROR_NONE);
        return out;
    }

private:
    bool m_cbc, m_encrypt;
    Bytes m_key;
    std::unique_ptr<AesContext> m_ctx;
};

class TamrMonteCarlo : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override {
        ensureOperational();
        if (TamrSetAesImplementation(GetParam()) != TAMR_ERROR_NONE)
            GTEST_SKIP() << implementationName(GetParam()) << " is not supported by this processor";
    }
    void TearDown() override { TamrSetAesImplementation(TAMR_AES_IMPL_AUTO); }
};

TEST_P(TamrMonteCarlo, EveryRoundMatchesTheReference) {
    for (bool cbc : {false, true}) {
        for (bool encrypt : {true, false}) {
            for (std::size_t keyBytes : {16u, 24u, 32u}) {
                SCOPED_TRACE(std::string(cbc ? "CBC " : "ECB ") + (encrypt ? "encrypt " : "decrypt ") +
                             std::to_string(keyBytes * 8));
                Bytes key = randomBytes(keyBytes);
                Block text{}, iv{};
                Bytes t = randomBytes(16), v = randomBytes(16);
                std::copy(t.begin(), t.end(), text.begin());
                std::copy(v.begin(), v.end(), iv.begin());
                auto expected =
                    monteCarlo(cbc, key, text, iv, [&](const Bytes& k, const Block& in, Block& chain) {
                        return reference(cbc, encrypt, k, in, chain);
                    });
                ModuleOp module(cbc, encrypt);
                auto actual = monteCarlo(cbc, key, text, iv, std::ref(module));
                ASSERT_EQ(actual.size(), 100u);
                for (std::size_t r = 0; r < actual.size(); ++r)
                    ASSERT_EQ(toHex(actual[r]), toHex(expected[r])) << "outer round " << r;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, TamrMonteCarlo, ::testing::ValuesIn(kAesImplementations),
                         [](const auto& p) { return implementationName(p.param); });

} // namespace
