// AES with VAES on 512-bit registers: four blocks per instruction. Compiled with -mvaes -mavx512f
// -mavx512vl -mavx512bw and used only when the processor and the operating system support them. Bulk work
// only; single blocks and single CBC encryption chains go to AES-NI.
#include <immintrin.h>

#include <cstdint>

#include "tamr_aes_engine.h"
#include "tamr_rounds.h"

namespace tamr {
namespace {

// The zero-masked forms below are the plain instructions with a full mask; unlike the unmasked intrinsics
// of this compiler's headers they do not start from an "undefined" register that trips its warnings.
inline __m512i broadcast4(__m128i v) {
    return _mm512_maskz_broadcast_i32x4(0xFFFF, v);
}
inline __m128i lane(__m512i v, int i) {
    switch (i) {
    case 1:
        return _mm512_maskz_extracti32x4_epi32(0xF, v, 1);
    case 2:
        return _mm512_maskz_extracti32x4_epi32(0xF, v, 2);
    case 3:
        return _mm512_maskz_extracti32x4_epi32(0xF, v, 3);
    default:
        return _mm512_maskz_extracti32x4_epi32(0xF, v, 0);
    }
}
// [b lane 3, a lanes 0..2]: each block beside the ciphertext block before it.
inline __m512i previousBlocks(__m512i a, __m512i b) {
    return _mm512_maskz_alignr_epi64(0xFF, a, b, 6);
}

inline __m512i roundKey4(const std::uint8_t* keys, unsigned i) {
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    return broadcast4(
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 16 * i)), swap));
}

template <unsigned NR> inline void loadKeys(const std::uint8_t* keys, __m512i* k) {
    for (unsigned i = 0; i <= NR; ++i)
        k[i] = roundKey4(keys, i);
}

inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline __m512i load4(const std::uint8_t* p) {
    return _mm512_loadu_si512(p);
}
inline void store4(std::uint8_t* p, __m512i v) {
    _mm512_storeu_si512(p, v);
}

// Block b of four chains `stride` bytes apart, one per 128-bit lane, and back.
inline __m512i gather4(const std::uint8_t* p, std::size_t stride) {
    __m512i v = _mm512_zextsi128_si512(load(p));
    v = _mm512_inserti32x4(v, load(p + stride), 1);
    v = _mm512_inserti32x4(v, load(p + 2 * stride), 2);
    return _mm512_inserti32x4(v, load(p + 3 * stride), 3);
}
inline void scatter4(std::uint8_t* p, std::size_t stride, __m512i v) {
    store(p, lane(v, 0));
    store(p + stride, lane(v, 1));
    store(p + 2 * stride, lane(v, 2));
    store(p + 3 * stride, lane(v, 3));
}

inline __m512i xor3(__m512i a, __m512i b, __m512i c) {
    return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}

// 4x4 transpose of the 128-bit lanes of four registers; its own inverse.
inline void transpose4(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    const __m512i t0 = _mm512_maskz_shuffle_i64x2(0xFF, a, b, 0x44); // a0 a1 b0 b1
    const __m512i t1 = _mm512_maskz_shuffle_i64x2(0xFF, a, b, 0xEE); // a2 a3 b2 b3
    const __m512i t2 = _mm512_maskz_shuffle_i64x2(0xFF, c, d, 0x44); // c0 c1 d0 d1
    const __m512i t3 = _mm512_maskz_shuffle_i64x2(0xFF, c, d, 0xEE); // c2 c3 d2 d3
    a = _mm512_maskz_shuffle_i64x2(0xFF, t0, t2, 0x88);              // a0 b0 c0 d0
    b = _mm512_maskz_shuffle_i64x2(0xFF, t0, t2, 0xDD);              // a1 b1 c1 d1
    c = _mm512_maskz_shuffle_i64x2(0xFF, t1, t3, 0x88);              // a2 b2 c2 d2
    d = _mm512_maskz_shuffle_i64x2(0xFF, t1, t3, 0xDD);              // a3 b3 c3 d3
}

// 4*Z CBC chains side by side, Z registers of four chains each, so that the rounds of 4*Z chains overlap
// instead of each block waiting for the one before it. Most blocks move a 64-byte line (four blocks) of
// each chain at a time, transposed into registers of one block per chain; the blocks before a chain's
// first line boundary and after its last one move one by one. The lines of the next group of chains
// (`next`, when readable) are prefetched: the chains are read across, which hardware prefetchers miss.
template <unsigned NR, unsigned Z>
void chunksEncGroup(const __m512i* k, const std::uint8_t* ivs, std::size_t chunkBlocks,
                    const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* next) {
    const std::size_t stride = 16 * chunkBlocks;
    __m512i c[Z];
    for (unsigned z = 0; z < Z; ++z)
        c[z] = load4(ivs + 64 * z);

    auto oneBlock = [&](std::size_t b) {
        for (unsigned z = 0; z < Z; ++z)
            c[z] = xor3(gather4(in + 4 * z * stride + 16 * b, stride), c[z], k[0]);
        for (unsigned r = 1; r < NR; ++r)
            for (unsigned z = 0; z < Z; ++z)
                c[z] = _mm512_aesenc_epi128(c[z], k[r]);
        for (unsigned z = 0; z < Z; ++z) {
            c[z] = _mm512_aesenclast_epi128(c[z], k[NR]);
            scatter4(out + 4 * z * stride + 16 * b, stride, c[z]);
        }
    };
    auto oneLine = [&](std::size_t b) {
        __m512i p[Z][4];
        for (unsigned z = 0; z < Z; ++z) {
            for (unsigned j = 0; j < 4; ++j) {
                p[z][j] = load4(in + (4 * z + j) * stride + 16 * b);
                if (next != nullptr)
                    _mm_prefetch(reinterpret_cast<const char*>(next + (4 * z + j) * stride + 16 * b),
                                 _MM_HINT_T0);
            }
            transpose4(p[z][0], p[z][1], p[z][2], p[z][3]);
        }
        for (unsigned q = 0; q < 4; ++q) {
            for (unsigned z = 0; z < Z; ++z)
                c[z] = xor3(p[z][q], c[z], k[0]);
            for (unsigned r = 1; r < NR; ++r)
                for (unsigned z = 0; z < Z; ++z)
                    c[z] = _mm512_aesenc_epi128(c[z], k[r]);
            for (unsigned z = 0; z < Z; ++z) {
                c[z] = _mm512_aesenclast_epi128(c[z], k[NR]);
                p[z][q] = c[z];
            }
        }
        for (unsigned z = 0; z < Z; ++z) {
            transpose4(p[z][0], p[z][1], p[z][2], p[z][3]);
            for (unsigned j = 0; j < 4; ++j)
                store4(out + (4 * z + j) * stride + 16 * b, p[z][j]);
        }
    };

    // Lines on the output's line boundaries when every chain shares them (stride a whole number of lines,
    // blocks on 16-byte boundaries); split lines cost about as much as whole ones otherwise.
    const auto misalign = reinterpret_cast<std::uintptr_t>(out) & 63;
    std::size_t head = 0;
    if (stride % 64 == 0 && ((reinterpret_cast<std::uintptr_t>(in) | misalign) & 15) == 0)
        head = ((64 - misalign) & 63) / 16;
    if (head > chunkBlocks)
        head = chunkBlocks;
    const std::size_t lineEnd = head + (chunkBlocks - head) / 4 * 4;
    std::size_t b = 0;
    for (; b < head; ++b)
        oneBlock(b);
    for (; b < lineEnd; b += 4)
        oneLine(b);
    for (; b < chunkBlocks; ++b)
        oneBlock(b);
}

template <unsigned NR>
void chunksEnc(const std::uint8_t* keys, const std::uint8_t* ivs, std::size_t chunks, std::size_t chunkBlocks,
               const std::uint8_t* in, std::uint8_t* out, std::size_t readAhead) {
    __m512i k[NR + 1];
    loadKeys<NR>(keys, k);
    const std::size_t stride = 16 * chunkBlocks;
    const std::size_t readable = chunks * stride + readAhead;
    std::size_t c = 0;
    for (; c + 16 <= chunks; c += 16) {
        const std::uint8_t* next = (c + 32) * stride <= readable ? in + (c + 16) * stride : nullptr;
        chunksEncGroup<NR, 4>(k, ivs + 16 * c, chunkBlocks, in + c * stride, out + c * stride, next);
    }
    if (c + 8 <= chunks) {
        chunksEncGroup<NR, 2>(k, ivs + 16 * c, chunkBlocks, in + c * stride, out + c * stride, nullptr);
        c += 8;
    }
    if (c + 4 <= chunks) {
        chunksEncGroup<NR, 1>(k, ivs + 16 * c, chunkBlocks, in + c * stride, out + c * stride, nullptr);
        c += 4;
    }
    for (; c < chunks; ++c) {
        alignas(16) std::uint8_t iv[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(iv), load(ivs + 16 * c));
        aesni::cbcEncrypt(keys, NR, iv, in + c * stride, out + c * stride, chunkBlocks);
    }
}

template <unsigned NR> inline __m128i decrypt1(__m128i x, const __m512i* k) {
    x = _mm_xor_si128(x, lane(k[NR], 0));
    for (unsigned r = NR - 1; r >= 1; --r)
        x = _mm_aesdec_si128(x, lane(k[r], 0));
    return _mm_aesdeclast_si128(x, lane(k[0], 0));
}

// One chain with the keys loaded; returns the last ciphertext block. The previous ciphertext of each
// block comes from registers (lane 3 of the previous group moved in front), never from memory that an
// in-place call has already overwritten.
template <unsigned NR>
__m128i cbcDecRun(const __m512i* k, __m128i iv, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    __m512i prev = broadcast4(iv);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512i c[4], x[4];
        for (unsigned j = 0; j < 4; ++j) {
            c[j] = load4(in + 16 * i + 64 * j);
            x[j] = _mm512_xor_si512(c[j], k[NR]);
        }
        for (unsigned r = NR - 1; r >= 1; --r)
            for (unsigned j = 0; j < 4; ++j)
                x[j] = _mm512_aesdec_epi128(x[j], k[r]);
        for (unsigned j = 0; j < 4; ++j) {
            x[j] = _mm512_aesdeclast_epi128(x[j], k[0]);
            x[j] = _mm512_xor_si512(x[j], previousBlocks(c[j], j == 0 ? prev : c[j - 1]));
        }
        for (unsigned j = 0; j < 4; ++j)
            store4(out + 16 * i + 64 * j, x[j]);
        prev = c[3];
    }
    for (; i + 4 <= n; i += 4) {
        const __m512i c = load4(in + 16 * i);
        __m512i x = _mm512_xor_si512(c, k[NR]);
        for (unsigned r = NR - 1; r >= 1; --r)
            x = _mm512_aesdec_epi128(x, k[r]);
        x = _mm512_aesdeclast_epi128(x, k[0]);
        store4(out + 16 * i, _mm512_xor_si512(x, previousBlocks(c, prev)));
        prev = c;
    }
    __m128i p = lane(prev, 3);
    for (; i < n; ++i) {
        const __m128i c = load(in + 16 * i);
        store(out + 16 * i, _mm_xor_si128(decrypt1<NR>(c, k), p));
        p = c;
    }
    return p;
}

template <unsigned NR>
void cbcDec(const std::uint8_t* keys, std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
            std::size_t n) {
    __m512i k[NR + 1];
    loadKeys<NR>(keys, k);
    store(iv, cbcDecRun<NR>(k, load(iv), in, out, n));
}

template <unsigned NR>
void chunksDec(const std::uint8_t* keys, const std::uint8_t* ivs, std::size_t chunks, std::size_t chunkBlocks,
               const std::uint8_t* in, std::uint8_t* out) {
    __m512i k[NR + 1];
    loadKeys<NR>(keys, k);
    const std::size_t stride = 16 * chunkBlocks;
    for (std::size_t c = 0; c < chunks; ++c)
        cbcDecRun<NR>(k, load(ivs + 16 * c), in + c * stride, out + c * stride, chunkBlocks);
}

void vaesCbcDecrypt(const std::uint8_t* keys, unsigned nr, std::uint8_t* iv, const std::uint8_t* in,
                    std::uint8_t* out, std::size_t n) {
    withRounds(nr, [&](auto r) { cbcDec<r.value>(keys, iv, in, out, n); });
}

void vaesChunksEncrypt(const std::uint8_t* keys, unsigned nr, const std::uint8_t* ivs, std::size_t chunks,
                       std::size_t chunkBlocks, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t readAhead) {
    withRounds(nr, [&](auto r) { chunksEnc<r.value>(keys, ivs, chunks, chunkBlocks, in, out, readAhead); });
}

void vaesChunksDecrypt(const std::uint8_t* keys, unsigned nr, const std::uint8_t* ivs, std::size_t chunks,
                       std::size_t chunkBlocks, const std::uint8_t* in, std::uint8_t* out, std::size_t) {
    withRounds(nr, [&](auto r) { chunksDec<r.value>(keys, ivs, chunks, chunkBlocks, in, out); });
}

} // namespace

const AesEngine kAesVaesEngine = {aesni::encryptBlocks, aesni::decryptBlocks, aesni::cbcEncrypt,
                                  vaesCbcDecrypt,       vaesChunksEncrypt,    vaesChunksDecrypt};

} // namespace tamr
