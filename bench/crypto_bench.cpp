// The file cipher against OpenSSL's AES-CBC, the start-up self test and the cost of one service call.
//
// Every cipher benchmark runs over the same 64 MiB buffer with S = 512. Ours is called per 1 MiB block,
// as the command-line tool streams files; OpenSSL's CBC runs the buffer as one chain.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/file_cipher.h"
#include "tamr/tamr.h"
#include "tamr/tamr_impl.h"

namespace {

constexpr std::size_t kBufferBytes = 64u << 20;
constexpr std::size_t kCallBytes = 1u << 20;
constexpr int kSegment = 512;

// Cache-line aligned, as a streaming tool allocates its I/O buffers.
struct AlignedBuffer {
    explicit AlignedBuffer(std::size_t n) : p(static_cast<std::uint8_t*>(std::aligned_alloc(64, n))) {}
    ~AlignedBuffer() { std::free(p); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    std::uint8_t* data() const { return p; }
    std::uint8_t* p;
};

struct Buffers {
    AlignedBuffer in{kBufferBytes}, out{kBufferBytes};
    Buffers() {
        std::uint32_t x = 0x12345678;
        for (std::size_t i = 0; i < kBufferBytes; ++i) {
            x = x * 1664525u + 1013904223u;
            in.data()[i] = static_cast<std::uint8_t>(x >> 24);
        }
        std::memset(out.data(), 0, kBufferBytes);
    }
};

Buffers& buffers() {
    static Buffers b;
    return b;
}

bool moduleReady() {
    static const bool ready = setupTAMR() == S_OK;
    return ready;
}

std::vector<std::uint8_t> keyOf(const benchmark::State& state) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0) / 8), 0x3C);
}

void runFileCipher(benchmark::State& state, bool encrypt, std::uint32_t implementation) {
    if (!moduleReady() || TamrSetAesImplementation(implementation) != TAMR_ERROR_NONE) {
        state.SkipWithError("crypto module not available");
        return;
    }
    Buffers& b = buffers();
    const auto key = keyOf(state);
    const std::uint8_t iv[16] = {};
    for (auto _ : state) {
        for (std::size_t at = 0; at < kBufferBytes; at += kCallBytes) {
            std::size_t written = 0;
            const std::span<const std::uint8_t> in(b.in.data() + at, kCallBytes);
            const std::span<std::uint8_t> out(b.out.data() + at, kCallBytes);
            const auto index = static_cast<std::int64_t>(at / kSegment);
            const HRESULT hr = encrypt ? encryptFile(key, in, kSegment, iv, index, out, written)
                                       : decryptFile(key, in, kSegment, iv, index, out, written);
            if (hr != S_OK) {
                state.SkipWithError("file cipher failed");
                break;
            }
        }
        benchmark::DoNotOptimize(b.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferBytes));
    TamrSetAesImplementation(TAMR_AES_IMPL_AUTO);
}

void BM_FileCipherEncrypt(benchmark::State& state) {
    runFileCipher(state, true, TAMR_AES_IMPL_AUTO);
}
void BM_FileCipherDecrypt(benchmark::State& state) {
    runFileCipher(state, false, TAMR_AES_IMPL_AUTO);
}
void BM_FileCipherEncryptTables(benchmark::State& state) {
    runFileCipher(state, true, TAMR_AES_IMPL_TABLES);
}

void runOpenSsl(benchmark::State& state, bool encrypt) {
    Buffers& b = buffers();
    const auto key = keyOf(state);
    const std::uint8_t iv[16] = {};
    const EVP_CIPHER* cipher = state.range(0) == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0;
        EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        if (EVP_CipherUpdate(ctx, b.out.data(), &n, b.in.data(), static_cast<int>(kBufferBytes)) != 1) {
            state.SkipWithError("OpenSSL failed");
            break;
        }
        benchmark::DoNotOptimize(b.out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferBytes));
}

void BM_OpenSslCbcEncrypt(benchmark::State& state) {
    runOpenSsl(state, true);
}
void BM_OpenSslCbcDecrypt(benchmark::State& state) {
    runOpenSsl(state, false);
}

// The start-up step: module registration and every known-answer test, one million "a" twice included.
void BM_SelfTest(benchmark::State& state) {
    for (auto _ : state) {
        if (setupTAMR() != S_OK) {
            state.SkipWithError("self test failed");
            break;
        }
    }
}

// One service call with next to no work: a one-byte hash addition in the operational state, the call
// the self test makes two million times (there in the test state). Arg 0 from one thread; the
// ThreadRange runs show the cost when several threads call at once (each on its own record).
void BM_ServiceCallOneByteHashAdd(benchmark::State& state) {
    if (!moduleReady()) {
        state.SkipWithError("crypto module not available");
        return;
    }
    std::uint32_t size = 0;
    TamrSha256Setup(nullptr, &size);
    std::vector<std::uint32_t> record((size + 3) / 4);
    if (TamrSha256Setup(record.data(), &size) != TAMR_ERROR_NONE) {
        state.SkipWithError("setup failed");
        return;
    }
    const std::uint8_t byte = 'a';
    for (auto _ : state) {
        if (TamrHashAdd(record.data(), &byte, 1) != TAMR_ERROR_NONE) {
            state.SkipWithError("hash add refused");
            break;
        }
    }
    TamrRelease(record.data());
}

} // namespace

BENCHMARK(BM_ServiceCallOneByteHashAdd)->ThreadRange(1, 2);
BENCHMARK(BM_FileCipherEncrypt)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCipherDecrypt)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCipherEncryptTables)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslCbcEncrypt)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslCbcDecrypt)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelfTest)->Unit(benchmark::kMillisecond);
