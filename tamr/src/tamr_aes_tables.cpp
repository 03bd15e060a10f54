// AES with table-driven rounds (FIPS 197): key expansion, the conversion of the schedule for the
// equivalent inverse cipher, one block each way, and the table engine built on them. Runs on every
// processor and is the fallback of the hardware engines.
#include <array>

#include "tamr_internal.h"

namespace tamr {
namespace {

// Multiplies by x in GF(2^8), reducing by the AES polynomial when the top bit falls out: 0x80
// gives 0x00 ^ 0x1B = 0x1B, and 0x57 gives 0xAE.
constexpr std::uint8_t xtime(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

// Shift-and-add multiplication in GF(2^8): for each set bit of b, from the lowest, the matching
// doubling of a is XORed in. b loses one bit per pass, so the loop runs at most 8 times.
constexpr std::uint8_t gmul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n) {
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

// Callers pass 8, 16 or 24; n = 0 would shift by 32, which is undefined for a 32-bit value.
constexpr std::uint32_t rotr32(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Byte S-boxes for key expansion and last rounds, plus four 32-bit round tables per direction, one
// per row position of a byte in a column.
struct Tables {
    std::array<std::uint8_t, 256> sbox{};
    std::array<std::uint8_t, 256> invSbox{};
    // te0[i] is the MixColumns column of sbox[i] as the row-0 byte; te1..te3 are its right
    // rotations by 8, 16 and 24 bits, for rows 1 to 3.
    std::array<std::uint32_t, 256> te0{}, te1{}, te2{}, te3{};
    // td0[i] is the InvMixColumns column of invSbox[i]; td1..td3 are its rotations, as for te.
    std::array<std::uint32_t, 256> td0{}, td1{}, td2{}, td3{};
};

// All tables are computed by the compiler: the S-box from the multiplicative inverse in GF(2^8) and the
// affine map (walking the field with generator 3 and its inverse), the round tables from the S-boxes.
constexpr Tables makeTables() {
    Tables t;
    // p walks the powers of 3 and q the matching powers of its inverse, so p * q stays 1 and q is
    // the inverse of p at every step.
    std::uint8_t p = 1, q = 1;
    do {
        // p * 3, written as p ^ xtime(p).
        p = static_cast<std::uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
        // This line, the next two and the conditional XOR divide q by 3, keeping q the inverse of
        // the new p.
        q = static_cast<std::uint8_t>(q ^ (q << 1));
        q = static_cast<std::uint8_t>(q ^ (q << 2));
        q = static_cast<std::uint8_t>(q ^ (q << 4));
        if (q & 0x80)
            q ^= 0x09;
        // The affine map of FIPS 197 applied to the inverse q.
        t.sbox[p] =
            static_cast<std::uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and is never reached by the walk, since 3 generates only the 255 nonzero
    // elements and the loop stops when p returns to 1.
    t.sbox[0] = 0x63;
    // The S-box is a permutation, so this inversion fills every entry of invSbox exactly once.
    for (int i = 0; i < 256; ++i)
        t.invSbox[t.sbox[i]] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t s = t.sbox[i];
        // Column [2s, s, s, 3s] from the top byte down. For i = 0, s = 0x63 gives 2s = 0xC6 and 3s
        // = 0xA5, so te0[0] = 0xC66363A5.
        const std::uint32_t e = (std::uint32_t{gmul(s, 2)} << 24) | (std::uint32_t{s} << 16) |
                                (std::uint32_t{s} << 8) | gmul(s, 3);
        t.te0[i] = e;
        t.te1[i] = rotr32(e, 8);
        t.te2[i] = rotr32(e, 16);
        t.te3[i] = rotr32(e, 24);
        // The decryption column [14v, 9v, 13v, 11v] of the inverse S-box output, built the same
        // way.
        const std::uint8_t v = t.invSbox[i];
        const std::uint32_t d = (std::uint32_t{gmul(v, 14)} << 24) | (std::uint32_t{gmul(v, 9)} << 16) |
                                (std::uint32_t{gmul(v, 13)} << 8) | gmul(v, 11);
        t.td0[i] = d;
        t.td1[i] = rotr32(d, 8);
        t.td2[i] = rotr32(d, 16);
        t.td3[i] = rotr32(d, 24);
    }
    return t;
}

// The tables are built during compilation, so nothing has to initialise them before any call.
constexpr Tables kT = makeTables();
// A few known entries of both S-boxes; an error in the construction fails the build.
static_assert(kT.sbox[0x00] == 0x63 && kT.sbox[0x53] == 0xED && kT.invSbox[0x63] == 0x00);

// Word i of a schedule sits at byte offset 4 * i, so round r's key is words 4r to 4r+3.
inline std::uint32_t rk(const std::uint8_t* keys, unsigned i) {
    return rd32(keys, 4 * i);
}

// States are loaded big-endian, so b0 is a column's first byte (row 0) and b3 its last (row 3).
inline std::uint32_t b0(std::uint32_t x) {
    return x >> 24;
}
inline std::uint32_t b1(std::uint32_t x) {
    return (x >> 16) & 0xFF;
}
inline std::uint32_t b2(std::uint32_t x) {
    return (x >> 8) & 0xFF;
}
inline std::uint32_t b3(std::uint32_t x) {
    return x & 0xFF;
}

inline std::uint32_t subWord(std::uint32_t w) {
    return (std::uint32_t{kT.sbox[b0(w)]} << 24) | (std::uint32_t{kT.sbox[b1(w)]} << 16) |
           (std::uint32_t{kT.sbox[b2(w)]} << 8) | kT.sbox[b3(w)];
}

// Works byte by byte, so dst may be the same buffer as a or b.
void xorBlock(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b) {
    for (int i = 0; i < 16; ++i)
        dst[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

// Each block is independent. TamrAesEncryptBlock reads its whole input before it writes, so in may
// equal out.
void tableEncryptBlocks(const std::uint8_t* keys, unsigned nr, const std::uint8_t* in, std::uint8_t* out,
                        std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i)
        TamrAesEncryptBlock(keys, nr, in + 16 * i, out + 16 * i);
}

void tableDecryptBlocks(const std::uint8_t* keys, unsigned nr, const std::uint8_t* in, std::uint8_t* out,
                        std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i)
        TamrAesDecryptBlock(keys, nr, in + 16 * i, out + 16 * i);
}

// On return iv holds the last ciphertext block, so a further call continues the same chain; with
// blocks = 0 it is unchanged.
void tableCbcEncrypt(const std::uint8_t* keys, unsigned nr, std::uint8_t* iv, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t blocks) {
    std::uint8_t x[16];
    for (std::size_t i = 0; i < blocks; ++i) {
        // The plaintext is read into x before out is written, so in and out may be the same
        // buffer.
        xorBlock(x, in + 16 * i, iv);
        TamrAesEncryptBlock(keys, nr, x, iv);
        std::memcpy(out + 16 * i, iv, 16);
    }
    // x holds the last chained plaintext block.
    wipe(x, sizeof x);
}

// Expects a schedule converted by TamrAesConvertKey. Like encryption, it leaves the last
// ciphertext block in iv.
void tableCbcDecrypt(const std::uint8_t* keys, unsigned nr, std::uint8_t* iv, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t blocks) {
    std::uint8_t t[16], c[16];
    for (std::size_t i = 0; i < blocks; ++i) {
        // The ciphertext is copied first because an in-place call overwrites it at the next line,
        // and it is still needed as the next block's chaining value.
        std::memcpy(c, in + 16 * i, 16);
        TamrAesDecryptBlock(keys, nr, c, t);
        xorBlock(out + 16 * i, t, iv);
        std::memcpy(iv, c, 16);
    }
    wipe(t, sizeof t);
}

// Each of `chunks` chains has chunkBlocks blocks, laid out back to back, with its own IV at ivs +
// 16 * c. The IV is copied, so ivs itself is left unchanged.
void tableCbcEncryptChunks(const std::uint8_t* keys, unsigned nr, const std::uint8_t* ivs, std::size_t chunks,
                           std::size_t chunkBlocks, const std::uint8_t* in, std::uint8_t* out, std::size_t) {
    for (std::size_t c = 0; c < chunks; ++c) {
        std::uint8_t iv[16];
        std::memcpy(iv, ivs + 16 * c, 16);
        tableCbcEncrypt(keys, nr, iv, in + 16 * chunkBlocks * c, out + 16 * chunkBlocks * c, chunkBlocks);
    }
}

void tableCbcDecryptChunks(const std::uint8_t* keys, unsigned nr, const std::uint8_t* ivs, std::size_t chunks,
                           std::size_t chunkBlocks, const std::uint8_t* in, std::uint8_t* out, std::size_t) {
    for (std::size_t c = 0; c < chunks; ++c) {
        std::uint8_t iv[16];
        std::memcpy(iv, ivs + 16 * c, 16);
        tableCbcDecrypt(keys, nr, iv, in + 16 * chunkBlocks * c, out + 16 * chunkBlocks * c, chunkBlocks);
    }
}

} // namespace

// The table implementations in the order the engine's slots are listed: blocks each way, one CBC
// chain each way, then chunked CBC each way.
const AesEngine kAesTableEngine = {tableEncryptBlocks, tableDecryptBlocks,    tableCbcEncrypt,
                                   tableCbcDecrypt,    tableCbcEncryptChunks, tableCbcDecryptChunks};

// Writes 4 * (nk + 7) words into schedule: 44 for nk = 4, 52 for nk = 6, 60 (240 bytes) for nk =
// 8. The key's words are read big-endian.
void TamrAesExpandKey(const std::uint8_t* key, std::uint32_t nk, std::uint8_t* schedule) {
    const std::uint32_t total = 4 * (nk + 7);
    // Round constant, doubled by xtime after each use: 0x01, 0x02, ... 0x80, then 0x1B and 0x36.
    std::uint32_t rcon = 0x01;
    for (std::uint32_t i = 0; i < nk; ++i)
        wr32(schedule, 4 * i, loadBe32(key + 4 * i));
    // Each new word is the word nk places back XORed with a possibly transformed previous word.
    for (std::uint32_t i = nk; i < total; ++i) {
        std::uint32_t temp = rd32(schedule, 4 * (i - 1));
        // At the start of each key-length group: rotate left by one byte, substitute, then add the
        // round constant in the top byte. For nk = 4 this happens at i = 4, 8, ... 40.
        if (i % nk == 0) {
            temp = subWord((temp << 8) | (temp >> 24)) ^ (rcon << 24);
            rcon = xtime(static_cast<std::uint8_t>(rcon));
        } else if (nk > 6 && i % nk == 4) {
            temp = subWord(temp);
        }
        wr32(schedule, 4 * i, rd32(schedule, 4 * (i - nk)) ^ temp);
    }
}

// Works in place, so call it once per schedule: a second pass would apply InvMixColumns again.
// Round keys 0 and nr are left as they are.
void TamrAesConvertKey(std::uint8_t* schedule, std::uint32_t nr) {
    // InvMixColumns of a round-key word: MixColumns-inverse tables applied to S-box outputs cancel the
    // inverse S-box inside them.
    for (std::uint32_t i = 4; i < 4 * nr; ++i) {
        // td[sbox[x]] is the InvMixColumns column of x, so XORing the four gives InvMixColumns of
        // the whole word.
        const std::uint32_t w = rd32(schedule, 4 * i);
        wr32(schedule, 4 * i,
             kT.td0[kT.sbox[b0(w)]] ^ kT.td1[kT.sbox[b1(w)]] ^ kT.td2[kT.sbox[b2(w)]] ^
                 kT.td3[kT.sbox[b3(w)]]);
    }
}

// nr is 10, 12 or 14 for schedules from TamrAesExpandKey; the schedule must hold 4 * (nr + 1)
// words. in may equal out.
void TamrAesEncryptBlock(const std::uint8_t* keys, std::uint32_t nr, const std::uint8_t* in,
                         std::uint8_t* out) {
    std::uint32_t s0 = loadBe32(in) ^ rk(keys, 0);
    std::uint32_t s1 = loadBe32(in + 4) ^ rk(keys, 1);
    std::uint32_t s2 = loadBe32(in + 8) ^ rk(keys, 2);
    std::uint32_t s3 = loadBe32(in + 12) ^ rk(keys, 3);
    // Rounds 1 to nr-1 each do SubBytes, ShiftRows and MixColumns through te lookups, then add the
    // round key.
    for (unsigned r = 1; r < nr; ++r) {
        // Row k of new column 0 comes from column k, which is ShiftRows; t1 to t3 take the same
        // pattern shifted by one column each.
        const std::uint32_t t0 =
            kT.te0[b0(s0)] ^ kT.te1[b1(s1)] ^ kT.te2[b2(s2)] ^ kT.te3[b3(s3)] ^ rk(keys, 4 * r);
        const std::uint32_t t1 =
            kT.te0[b0(s1)] ^ kT.te1[b1(s2)] ^ kT.te2[b2(s3)] ^ kT.te3[b3(s0)] ^ rk(keys, 4 * r + 1);
        const std::uint32_t t2 =
            kT.te0[b0(s2)] ^ kT.te1[b1(s3)] ^ kT.te2[b2(s0)] ^ kT.te3[b3(s1)] ^ rk(keys, 4 * r + 2);
        const std::uint32_t t3 =
            kT.te0[b0(s3)] ^ kT.te1[b1(s0)] ^ kT.te2[b2(s1)] ^ kT.te3[b3(s2)] ^ rk(keys, 4 * r + 3);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The last round has no MixColumns, so it reads the byte S-box directly.
    const auto last = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, unsigned k) {
        return ((std::uint32_t{kT.sbox[b0(a)]} << 24) | (std::uint32_t{kT.sbox[b1(b)]} << 16) |
                (std::uint32_t{kT.sbox[b2(c)]} << 8) | kT.sbox[b3(d)]) ^
               rk(keys, 4 * nr + k);
    };
    storeBe32(out, last(s0, s1, s2, s3, 0));
    storeBe32(out + 4, last(s1, s2, s3, s0, 1));
    storeBe32(out + 8, last(s2, s3, s0, s1, 2));
    storeBe32(out + 12, last(s3, s0, s1, s2, 3));
}

// Runs the equivalent inverse cipher from round key nr down to round key 0. Inner rounds XOR round
// keys after InvMixColumns, which is only correct with a schedule converted by TamrAesConvertKey.
void TamrAesDecryptBlock(const std::uint8_t* keys, std::uint32_t nr, const std::uint8_t* in,
                         std::uint8_t* out) {
    std::uint32_t s0 = loadBe32(in) ^ rk(keys, 4 * nr);
    std::uint32_t s1 = loadBe32(in + 4) ^ rk(keys, 4 * nr + 1);
    std::uint32_t s2 = loadBe32(in + 8) ^ rk(keys, 4 * nr + 2);
    std::uint32_t s3 = loadBe32(in + 12) ^ rk(keys, 4 * nr + 3);
    // r is unsigned: after r = 1 it becomes 0 and the loop ends.
    for (unsigned r = nr - 1; r >= 1; --r) {
        // InvShiftRows: row 1 comes from the column before (s3 for column 0), row 2 from two
        // before and row 3 from three before.
        const std::uint32_t t0 =
            kT.td0[b0(s0)] ^ kT.td1[b1(s3)] ^ kT.td2[b2(s2)] ^ kT.td3[b3(s1)] ^ rk(keys, 4 * r);
        const std::uint32_t t1 =
            kT.td0[b0(s1)] ^ kT.td1[b1(s0)] ^ kT.td2[b2(s3)] ^ kT.td3[b3(s2)] ^ rk(keys, 4 * r + 1);
        const std::uint32_t t2 =
            kT.td0[b0(s2)] ^ kT.td1[b1(s1)] ^ kT.td2[b2(s0)] ^ kT.td3[b3(s3)] ^ rk(keys, 4 * r + 2);
        const std::uint32_t t3 =
            kT.td0[b0(s3)] ^ kT.td1[b1(s2)] ^ kT.td2[b2(s1)] ^ kT.td3[b3(s0)] ^ rk(keys, 4 * r + 3);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    const auto last = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, unsigned k) {
        return ((std::uint32_t{kT.invSbox[b0(a)]} << 24) | (std::uint32_t{kT.invSbox[b1(b)]} << 16) |
                (std::uint32_t{kT.invSbox[b2(c)]} << 8) | kT.invSbox[b3(d)]) ^
               rk(keys, k);
    };
    // Same inverse row selection as the inner rounds, with the inverse S-box and round key 0.
    storeBe32(out, last(s0, s3, s2, s1, 0));
    storeBe32(out + 4, last(s1, s0, s3, s2, 1));
    storeBe32(out + 8, last(s2, s1, s0, s3, 2));
    storeBe32(out + 12, last(s3, s2, s1, s0, 3));
}

} // namespace tamr
