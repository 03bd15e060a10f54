// SHA-1 and SHA-256 compression with the processor's SHA instructions (compiled with -msha -msse4.1; see
// CMakeLists.txt). Chosen at run time only when CPUID reports them.
#include "tamr_sha_engine.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace tamr {
namespace {

__m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The instructions keep SHA-1's A in the highest lane and take the message words the same way round, so
// each 16-byte group of the block is reversed as a whole.
void sha1Blocks(std::uint32_t* chain, const std::uint8_t* data, std::size_t blocks) {
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(chain[4]), 0, 0, 0);
    for (; blocks != 0; --blocks, data += 64) {
        const __m128i abcdBefore = abcd;
        const __m128i eBefore = e;
        // m holds the last four groups of four schedule words: W[4g..4g+3] at m[g % 4].
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(load(data + 16 * i), reverse);
        __m128i previous = abcd; // the state before the last four rounds: its A gives the next E
        abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e, m[0]), 0);
#pragma GCC unroll 19
        for (int g = 1; g < 20; ++g) {
            if (g >= 4)
                m[g & 3] = _mm_sha1msg2_epu32(
                    _mm_xor_si128(_mm_sha1msg1_epu32(m[g & 3], m[(g + 1) & 3]), m[(g + 2) & 3]), m[(g + 3) & 3]);
            const __m128i ew = _mm_sha1nexte_epu32(previous, m[g & 3]);
            previous = abcd;
            switch (g / 5) {
            case 0:
                abcd = _mm_sha1rnds4_epu32(abcd, ew, 0);
                break;
            case 1:
                abcd = _mm_sha1rnds4_epu32(abcd, ew, 1);
                break;
            case 2:
                abcd = _mm_sha1rnds4_epu32(abcd, ew, 2);
                break;
            default:
                abcd = _mm_sha1rnds4_epu32(abcd, ew, 3);
                break;
            }
        }
        e = _mm_sha1nexte_epu32(previous, eBefore);
        abcd = _mm_add_epi32(abcd, abcdBefore);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm_shuffle_epi32(abcd, 0x1B));
    chain[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

// The instructions work on the state as two halves, ABEF and CDGH (A and C in the highest lanes).
void sha256Blocks(std::uint32_t* chain, const std::uint8_t* data, std::size_t blocks) {
    const __m128i wordOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
    for (; blocks != 0; --blocks, data += 64) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i m[4]; // W[4g..4g+3] at m[g % 4]
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g < 4) {
                m[g] = _mm_shuffle_epi8(load(data + 16 * g), wordOrder);
            } else {
                const __m128i w7 = _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4); // W[t-7..t-4]
                m[g & 3] = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]), w7), m[(g + 3) & 3]);
            }
            __m128i wk = _mm_add_epi32(
                m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * g)));
            // Two rounds give the new ABEF; after two more the ABEF of two rounds ago is the CDGH.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i ghcd = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm_blend_epi16(feba, ghcd, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain + 4), _mm_alignr_epi8(ghcd, feba, 8));
}

} // namespace

const ShaEngine kShaNiEngine{sha1Blocks, sha256Blocks};

} // namespace tamr

#else

namespace tamr {
// Never chosen where the instructions do not exist.
const ShaEngine kShaNiEngine{nullptr, nullptr};
} // namespace tamr

#endif
