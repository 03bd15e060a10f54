// AES with the AES-NI instructions on 128-bit registers. Compiled with -maes -mssse3 -msse4.1 and used
// only when the processor has them. Everything here stays local to this file except the engine and the
// three functions the VAES engine borrows.
#include <immintrin.h>

#include "tamr_aes_engine.h"
#include "tamr_rounds.h"

namespace tamr {
namespace {

// The schedule holds words in the processor's order; the instructions want the FIPS byte order.
inline __m128i roundKey(const std::uint8_t* keys, unsigned i) {
    // The shuffle reverses the bytes within each 32-bit word, turning the schedule's native-order
    // words into the byte sequence the AES instructions read.
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 16 * i)), swap);
}

// Every call loads all NR + 1 round keys into registers once, then reuses them for every block.
template <unsigned NR> inline void loadKeys(const std::uint8_t* keys, __m128i* k) {
    for (unsigned i = 0; i <= NR; ++i)
        k[i] = roundKey(keys, i);
}

inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Initial key XOR, NR − 1 full rounds, then the final round without MixColumns.
template <unsigned NR> inline __m128i encrypt1(__m128i x, const __m128i* k) {
    x = _mm_xor_si128(x, k[0]);
    for (unsigned r = 1; r < NR; ++r)
        x = _mm_aesenc_si128(x, k[r]);
    return _mm_aesenclast_si128(x, k[NR]);
}

// Walks the keys from k[NR] down to k[0]. This works only because the decryption schedule already
// holds the equivalent inverse cipher's keys in encryption order.
template <unsigned NR> inline __m128i decrypt1(__m128i x, const __m128i* k) {
    x = _mm_xor_si128(x, k[NR]);
    for (unsigned r = NR - 1; r >= 1; --r)
        x = _mm_aesdec_si128(x, k[r]);
    return _mm_aesdeclast_si128(x, k[0]);
}

// Blocks are independent, so eight go through each round together to keep the AES unit busy.
// Example: n = 19 runs two groups of eight, then 3 blocks singly.
template <unsigned NR, bool ENCRYPT>
void ecb(const std::uint8_t* keys, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    __m128i k[NR + 1];
    loadKeys<NR>(keys, k);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i x[8];
        for (unsigned j = 0; j < 8; ++j)
            x[j] = _mm_xor_si128(load(in + 16 * (i + j)), k[ENCRYPT ? 0 : NR]);
        for (unsigned r = 1; r < NR; ++r)
            for (unsigned j = 0; j < 8; ++j)
                x[j] = ENCRYPT ? _mm_aesenc_si128(x[j], k[r]) : _mm_aesdec_si128(x[j], k[NR - r]);
        for (unsigned j = 0; j < 8; ++j)
            store(out + 16 * (i + j),
                  ENCRYPT ? _mm_aesenclast_si128(x[j], k[NR]) : _mm_aesdeclast_si128(x[j], k[0]));
    }
    for (; i < n; ++i)
        store(out + 16 * i,
              ENCRYPT ? encrypt1<NR>(load(in + 16 * i), k) : decrypt1<NR>(load(in + 16 * i), k));
}

// Strictly serial, because each block is XORed with the previous ciphertext before encryption.
template <unsigned NR>
void cbcEnc(const std::uint8_t* keys, std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
            std::size_t n) {
    __m128i k[NR + 1];
    loadKeys<NR>(keys, k);
    __m128i c = load(iv);
    for (std::size_t i = 0; i < n; ++i) {
        c = encrypt1<NR>(_mm_xor_si128(load(in + 16 * i), c), k);
        store(out + 16 * i, c);
    }
    // The final ciphertext is written back as the chain value for the next call.
    store(iv, c);
}

// One chain with the keys already loaded; returns the last ciphertext block. All eight inputs of a group
// are read before any output is written, so in-place work is safe.
template <unsigned NR>
__m128i cbcDecRun(const __m128i* k, __m128i prev, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i c[8], x[8];
        for (unsigned j = 0; j < 8; ++j) {
            c[j] = load(in + 16 * (i + j));
            x[j] = _mm_xor_si128(c[j], k[NR]);
        }
        // Decryption blocks do not depend on each other's output, so eight run at once. Only the
        // final XOR needs the ciphertexts, which are held in c in case out overwrites in.
        for (unsigned r = NR - 1; r >= 1; --r)
            for (unsigned j = 0; j < 8; ++j)
                x[j] = _mm_aesdec_si128(x[j], k[r]);
        for (unsigned j = 0; j < 8; ++j)
            x[j] = _mm_aesdeclast_si128(x[j], k[0]);
        // The first block of a group uses prev: the IV, or the last ciphertext of the previous
        // group.
        store(out + 16 * i, _mm_xor_si128(x[0], prev));
        for (unsigned j = 1; j < 8; ++j)
            store(out + 16 * (i + j), _mm_xor_si128(x[j], c[j - 1]));
        prev = c[7];
    }
    for (; i < n; ++i) {
        const __m128i c = load(in + 16 * i);
        store(out + 16 * i, _mm_xor_si128(decrypt1<NR>(c, k), prev));
        prev = c;
    }
    return prev;
}

template <unsigned NR>
void cbcDec(const std::uint8_t* keys, std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
            std::size_t n) {
    __m128i k[NR + 1];
    loadKeys<NR>(keys, k);
    store(iv, cbcDecRun<NR>(k, load(iv), in, out, n));
}

// L chains side by side, one block of each per step, so the rounds of different chains overlap.
template <unsigned NR, unsigned L>
void chunksEncLanes(const __m128i* k, const std::uint8_t* ivs, std::size_t chunkBlocks,
                    const std::uint8_t* in, std::uint8_t* out) {
    // Chains lie back to back, so chain j starts j × 16 × chunkBlocks bytes in.
    const std::size_t stride = 16 * chunkBlocks;
    __m128i c[L];
    for (unsigned j = 0; j < L; ++j)
        c[j] = load(ivs + 16 * j);
    for (std::size_t b = 0; b < chunkBlocks; ++b) {
        for (unsigned j = 0; j < L; ++j)
            c[j] = _mm_xor_si128(_mm_xor_si128(load(in + j * stride + 16 * b), c[j]), k[0]);
        for (unsigned r = 1; r < NR; ++r)
            for (unsigned j = 0; j < L; ++j)
                c[j] = _mm_aesenc_si128(c[j], k[r]);
        for (unsigned j = 0; j < L; ++j) {
            c[j] = _mm_aesenclast_si128(c[j], k[NR]);
            store(out + j * stride + 16 * b, c[j]);
        }
    }
}

template <unsigned NR>
void chunksEnc(const std::uint8_t* keys, const std::uint8_t* ivs, std::size_t chunks, std::size_t chunkBlocks,
               const std::uint8_t* in, std::uint8_t* out) {
    __m128i k[NR + 1];
    loadKeys<NR>(keys, k);
    const std::size_t stride = 16 * chunkBlocks;
    std::size_t c = 0;
    // Chains are taken eight, then four, two and one at a time. For example, 15 chains run as 8 +
    // 4 + 2 + 1.
    for (; c + 8 <= chunks; c += 8)
        chunksEncLanes<NR, 8>(k, ivs + 16 * c, chunkBlocks, in + c * stride, out + c * stride);
    if (c + 4 <= chunks) {
        chunksEncLanes<NR, 4>(k, ivs + 16 * c, chunkBlocks, in + c * stride, out + c * stride);
        c += 4;
    }
    if (c + 2 <= chunks) {
        chunksEncLanes<NR, 2>(k, ivs + 16 * c, chunkBlocks, in + c * stride, out + c * stride);
        c += 2;
    }
    if (c < chunks)
        chunksEncLanes<NR, 1>(k, ivs + 16 * c, chunkBlocks, in + c * stride, out + c * stride);
}

template <unsigned NR>
void chunksDec(const std::uint8_t* keys, const std::uint8_t* ivs, std::size_t chunks, std::size_t chunkBlocks,
               const std::uint8_t* in, std::uint8_t* out) {
    __m128i k[NR + 1];
    loadKeys<NR>(keys, k);
    const std::size_t stride = 16 * chunkBlocks;
    // Chains run one after another. Parallelism comes from cbcDecRun working eight blocks of one
    // chain at a time.
    for (std::size_t c = 0; c < chunks; ++c)
        cbcDecRun<NR>(k, load(ivs + 16 * c), in + c * stride, out + c * stride, chunkBlocks);
}

void niCbcDecrypt(const std::uint8_t* keys, unsigned nr, std::uint8_t* iv, const std::uint8_t* in,
                  std::uint8_t* out, std::size_t n) {
    // withRounds turns the runtime round count into the compile-time constant r.value that picks
    // the template.
    withRounds(nr, [&](auto r) { cbcDec<r.value>(keys, iv, in, out, n); });
}

void niChunksEncrypt(const std::uint8_t* keys, unsigned nr, const std::uint8_t* ivs, std::size_t chunks,
                     std::size_t chunkBlocks, const std::uint8_t* in, std::uint8_t* out, std::size_t) {
    // The read-ahead count is not used by this engine.
    withRounds(nr, [&](auto r) { chunksEnc<r.value>(keys, ivs, chunks, chunkBlocks, in, out); });
}

void niChunksDecrypt(const std::uint8_t* keys, unsigned nr, const std::uint8_t* ivs, std::size_t chunks,
                     std::size_t chunkBlocks, const std::uint8_t* in, std::uint8_t* out, std::size_t) {
    withRounds(nr, [&](auto r) { chunksDec<r.value>(keys, ivs, chunks, chunkBlocks, in, out); });
}

} // namespace

void aesni::encryptBlocks(const std::uint8_t* keys, unsigned nr, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t n) {
    withRounds(nr, [&](auto r) { ecb<r.value, true>(keys, in, out, n); });
}

void aesni::decryptBlocks(const std::uint8_t* keys, unsigned nr, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t n) {
    withRounds(nr, [&](auto r) { ecb<r.value, false>(keys, in, out, n); });
}

void aesni::cbcEncrypt(const std::uint8_t* keys, unsigned nr, std::uint8_t* iv, const std::uint8_t* in,
                       std::uint8_t* out, std::size_t n) {
    withRounds(nr, [&](auto r) { cbcEnc<r.value>(keys, iv, in, out, n); });
}

// Entries follow the AesEngine field order: block encrypt and decrypt, CBC chain encrypt and
// decrypt, then the two chunk calls.
const AesEngine kAesNiEngine = {aesni::encryptBlocks, aesni::decryptBlocks, aesni::cbcEncrypt,
                                niCbcDecrypt,         niChunksEncrypt,      niChunksDecrypt};

} // namespace tamr
