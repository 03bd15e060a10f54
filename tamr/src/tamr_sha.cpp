// SHA-1 and SHA-256 (FIPS 180-2) and HMAC over SHA-1 (FIPS 198).
#include "tamr/tamr_impl.h"
#include "tamr_internal.h"
#include "tamr_sha_engine.h"

namespace tamr {

// Round constants of SHA-256, one per round t, read as kSha256RoundConstants[t]. Unlike the names
// in the anonymous namespace below, this array has external linkage.
const std::uint32_t kSha256RoundConstants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

namespace {

// Starting chaining value of SHA-256. setup and refresh load it, and initialOf returns it for
// SHA-256 records.
constexpr std::uint32_t kSha256Initial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// n must be 1 to 31, since a shift by 32 is undefined. Every call here passes a constant in that
// range.
constexpr std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// ---- Portable compression: the schedule kept as a ring of 16 words, the rounds unrolled ----

void sha1PortableBlocks(std::uint32_t* chain, const std::uint8_t* data, std::size_t blocks) {
    // The message schedule is kept as a ring: w[t & 15] holds W_t once round t has computed it,
    // which overwrites W_(t-16), no longer needed.
    std::uint32_t w[16];
    for (; blocks != 0; --blocks, data += 64) {
        for (int t = 0; t < 16; ++t)
            w[t] = loadBe32(data + 4 * t);
        std::uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
        auto next = [&w](int t) {
            if (t < 16)
                return w[t];
            // W_t = rotl(W_(t-3) ^ W_(t-8) ^ W_(t-14) ^ W_(t-16), 1), with ring indices taken mod
            // 16. At t = 16 the indices are 13, 8, 2 and 0.
            const std::uint32_t v = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
            w[t & 15] = v;
            return v;
        };
        // The f value and schedule word are computed from the old b, c and d before the body
        // shifts the five working variables.
        auto round = [&](std::uint32_t f, std::uint32_t k, std::uint32_t wt) {
            const std::uint32_t temp = rotl(a, 5) + f + e + k + wt;
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = temp;
        };
#pragma GCC unroll 20
        // Four groups of 20 rounds use Ch, Parity, Maj and Parity, each with its own additive
        // constant.
        for (int t = 0; t < 20; ++t)
            round((b & c) | (~b & d), 0x5A827999, next(t));
#pragma GCC unroll 20
        for (int t = 20; t < 40; ++t)
            round(b ^ c ^ d, 0x6ED9EBA1, next(t));
#pragma GCC unroll 20
        for (int t = 40; t < 60; ++t)
            round((b & c) | (b & d) | (c & d), 0x8F1BBCDC, next(t));
#pragma GCC unroll 20
        for (int t = 60; t < 80; ++t)
            round(b ^ c ^ d, 0xCA62C1D6, next(t));
        // Feed-forward: the block's result is added to the chaining value, modulo 2^32 per word.
        chain[0] += a;
        chain[1] += b;
        chain[2] += c;
        chain[3] += d;
        chain[4] += e;
    }
    wipe(w, sizeof w);
}

void sha256PortableBlocks(std::uint32_t* chain, const std::uint8_t* data, std::size_t blocks) {
    std::uint32_t w[16];
    for (; blocks != 0; --blocks, data += 64) {
        for (int t = 0; t < 16; ++t)
            w[t] = loadBe32(data + 4 * t);
        std::uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];
        std::uint32_t e = chain[4], f = chain[5], g = chain[6], h = chain[7];
#pragma GCC unroll 64
        for (int t = 0; t < 64; ++t) {
            if (t >= 16) {
                // In the ring, W_(t-15) sits at (t+1) & 15, W_(t-2) at (t+14) & 15 and W_(t-7) at
                // (t+9) & 15. w[t & 15] still holds W_(t-16), so += turns it into W_t. At t = 16
                // the indices are 1, 14, 9 and 0.
                const std::uint32_t w15 = w[(t + 1) & 15], w2 = w[(t + 14) & 15];
                const std::uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
                const std::uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
                w[t & 15] += s0 + w[(t + 9) & 15] + s1;
            }
            const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                     kSha256RoundConstants[t] + w[t & 15];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        chain[0] += a;
        chain[1] += b;
        chain[2] += c;
        chain[3] += d;
        chain[4] += e;
        chain[5] += f;
        chain[6] += g;
        chain[7] += h;
    }
    wipe(w, sizeof w);
}

// Null until the first selection. Engine calls read it through currentShaEngine, which fills it in
// on demand.
constinit std::atomic<const ShaEngine*> g_shaEngine{nullptr};
// The implementation number reported by TamrGetShaImplementation. It stays AUTO only until an
// engine is chosen.
constinit std::atomic<std::uint32_t> g_shaEngineId{TAMR_SHA_IMPL_AUTO};

// Any number other than SHANI maps to the portable engine.
void useShaImplementation(std::uint32_t implementation) {
    g_shaEngine.store(implementation == TAMR_SHA_IMPL_SHANI ? &kShaNiEngine : &kShaPortableEngine,
                      std::memory_order_release);
    g_shaEngineId.store(implementation, std::memory_order_release);
}

std::uint32_t bestShaImplementation() {
    return cpuHasShaNi() ? TAMR_SHA_IMPL_SHANI : TAMR_SHA_IMPL_PORTABLE;
}

// The first call with no engine chosen selects one from the processor's features.
const ShaEngine& currentShaEngine() {
    const ShaEngine* e = g_shaEngine.load(std::memory_order_acquire);
    if (e == nullptr) {
        selectBestShaEngine();
        e = g_shaEngine.load(std::memory_order_acquire);
    }
    return *e;
}

using Blocks = ShaEngine::Blocks;

// Layouts are told apart by address, so only references to kSha1Layout pick the SHA-1 function;
// any other layout gets SHA-256.
Blocks blocksOf(const HashLayout& l) {
    const ShaEngine& e = currentShaEngine();
    return &l == &kSha1Layout ? e.sha1 : e.sha256;
}

void setInitial(void* record, const HashLayout& l, const std::uint32_t* initial) {
    for (std::uint32_t i = 0; i < l.chainWords; ++i)
        wr32(record, off::hashChain + 4 * i, initial[i]);
}

// Returns the record to an empty message: initial chain, zeroed block buffer, count 0 and a zero
// 64-bit byte total. For SHA-1 the buffer starts at 48, the count at 112 and the total at 116; for
// SHA-256 they are 60, 124 and 128.
void refresh(void* record, const HashLayout& l, const std::uint32_t* initial) {
    setInitial(record, l, initial);
    wipe(bytes(record, l.buffer()), 64);
    wr32(record, l.count(), 0);
    wr32(record, l.total(), 0);
    wr32(record, l.total() + 4, 0);
}

// Writes the header and every field that hashLayoutOf and hashFor later compare, then starts an
// empty message.
void setup(void* record, const HashLayout& l, const std::uint32_t* initial) {
    wr32(record, off::kind, l.kind);
    wr32(record, off::size, l.recordSize);
    wr32(record, off::releaseHook, 0);
    wr32(record, off::hashBlockBytes, l.blockBytes);
    wr32(record, off::hashDigestBytes, l.digestBytes);
    wr32(record, off::hashAddFn, l.addFn);
    wr32(record, off::hashOutFn, l.outFn);
    refresh(record, l, initial);
}

// Compresses whole blocks into the record's chaining value.
void compress(void* record, const HashLayout& l, Blocks blocks, const std::uint8_t* data, std::size_t n) {
    // Eight words fit either hash. The chain is copied out and back because the record may have
    // any alignment.
    std::uint32_t chain[8];
    std::memcpy(chain, bytes(record, off::hashChain), 4 * l.chainWords);
    blocks(chain, data, n);
    std::memcpy(bytes(record, off::hashChain), chain, 4 * l.chainWords);
    wipe(chain, sizeof chain);
}

// The message length so far, kept in the record as a low and a high word.
std::uint64_t totalOf(const void* record, const HashLayout& l) {
    return (static_cast<std::uint64_t>(rd32(record, l.total() + 4)) << 32) | rd32(record, l.total());
}
void setTotal(void* record, const HashLayout& l, std::uint64_t total) {
    wr32(record, l.total(), static_cast<std::uint32_t>(total));
    wr32(record, l.total() + 4, static_cast<std::uint32_t>(total >> 32));
}

// The part of an addition that reaches the end of the block buffer: fills it, compresses it and any
// further whole blocks, and keeps the rest. Out of line, so that the short path stays small.
template <const HashLayout& L>
[[gnu::noinline]] void addBlocks(void* record, std::uint32_t count, const std::uint8_t* data,
                                 std::size_t length) {
    // Precondition: count + length >= 64, which addMessage guarantees, so take never exceeds
    // length. Example: count 60, length 70 compresses the topped-up buffer (take 4), then one
    // block straight from data, and keeps 2 bytes.
    const Blocks blocks = blocksOf(L);
    std::uint8_t* buffer = bytes(record, L.buffer());
    if (count != 0) {
        const std::size_t take = 64 - count;
        std::memcpy(buffer + count, data, take);
        data += take;
        length -= take;
        compress(record, L, blocks, buffer, 1);
    }
    // Whole blocks are compressed directly from the caller's data without copying into the buffer.
    if (length >= 64) {
        compress(record, L, blocks, data, length / 64);
        data += length & ~std::size_t{63};
        length &= 63;
    }
    std::memcpy(buffer, data, length);
    // Only the count is written here; the caller has already added length to the total.
    wr32(record, L.count(), static_cast<std::uint32_t>(length));
}

// Appends bytes that leave the block buffer short of full (count + length < 64): a copy, no compression.
template <const HashLayout& L>
inline void appendShort(void* record, std::uint32_t count, const std::uint8_t* data, std::size_t length) {
    // Precondition: count + length < 64, so the copy stays inside the 64-byte buffer.
    setTotal(record, L, totalOf(record, L) + length);
    std::memcpy(bytes(record, L.buffer()) + count, data, length);
    wr32(record, L.count(), count + static_cast<std::uint32_t>(length));
}

// Appends to the message.
template <const HashLayout& L>
inline void addMessage(void* record, const std::uint8_t* data, std::size_t length) {
    // The mask keeps the buffer index in range whatever the record holds.
    const std::uint32_t count = rd32(record, L.count()) & 63;
    // With count 10, a length of 53 is buffered, while 54 exactly fills the block and takes the
    // compressing path.
    if (length < 64 - count) {
        appendShort<L>(record, count, data, length);
        return;
    }
    setTotal(record, L, totalOf(record, L) + length);
    addBlocks<L>(record, count, data, length);
}

void outputHash(void* record, const HashLayout& l, const std::uint32_t* initial, std::uint8_t* out) {
    // The total is kept in bytes; the padding needs the message length in bits.
    const std::uint64_t bits = totalOf(record, l) << 3;
    const Blocks blocks = blocksOf(l);
    std::uint32_t count = rd32(record, l.count()) & 63;
    std::uint8_t* buffer = bytes(record, l.buffer());
    // count is at most 63 here, so the 0x80 marker always fits in the current block.
    buffer[count++] = 0x80;
    // The last 8 bytes of a block hold the length. If the marker leaves more than 56 bytes used,
    // this block is zero-filled and compressed, and the length goes in a fresh zeroed block. Count
    // 55 before the marker fits; count 56 needs the extra block.
    if (count > 56) {
        std::memset(buffer + count, 0, 64 - count);
        compress(record, l, blocks, buffer, 1);
        count = 0;
    }
    std::memset(buffer + count, 0, 56 - count);
    storeBe32(buffer + 56, static_cast<std::uint32_t>(bits >> 32));
    storeBe32(buffer + 60, static_cast<std::uint32_t>(bits));
    compress(record, l, blocks, buffer, 1);
    // The digest is the chain written big-endian: 5 words give 20 bytes, 8 words give 32.
    for (std::uint32_t i = 0; i < l.chainWords; ++i)
        storeBe32(out + 4 * i, rd32(record, off::hashChain + 4 * i));
    // Output also resets the record, so it can take a new message without another setup.
    refresh(record, l, initial);
}

// The public add/out calls of either hash.
const HashLayout* hashRecord(const void* record) {
    const std::uint32_t kind = rd32(record, off::kind);
    if (kind == TAMR_KIND_SHA1)
        return &kSha1Layout;
    if (kind == TAMR_KIND_SHA2)
        return &kSha256Layout;
    return nullptr;
}

std::uint32_t slotOf(const HashLayout& l) {
    return &l == &kSha1Layout ? TAMR_SLOT_SHA1 : TAMR_SLOT_SHA256;
}

const std::uint32_t* initialOf(const HashLayout& l) {
    return &l == &kSha1Layout ? kSha1Initial : kSha256Initial;
}

// ---- HMAC record access ----
void* hmacInner(const void* h) {
    return rdPtr(h, off::hmacInner);
}
void* hmacOuter(const void* h) {
    return rdPtr(h, off::hmacOuter);
}
std::uint8_t* hmacSavedInner(void* h) {
    return bytes(h, off::hmacSavedInner);
}
// The saved outer copy's position depends on the inner record's size, so its offset is read from
// the 16-bit field.
std::uint8_t* hmacSavedOuter(void* h) {
    return bytes(h, rd16(h, off::hmacSavedOuter));
}

} // namespace

const ShaEngine kShaPortableEngine{sha1PortableBlocks, sha256PortableBlocks};

// An engine already chosen, including one set through TamrSetShaImplementation, is kept.
void selectBestShaEngine() {
    if (g_shaEngine.load(std::memory_order_acquire) == nullptr)
        useShaImplementation(bestShaImplementation());
}

// A complete check: besides the kind, the size, block and digest sizes, and both function numbers
// must all match what setup writes.
const HashLayout* hashLayoutOf(const void* record) {
    const HashLayout* l = hashRecord(record);
    if (l == nullptr || rd32(record, off::size) != l->recordSize ||
        rd32(record, off::hashBlockBytes) != l->blockBytes ||
        rd32(record, off::hashDigestBytes) != l->digestBytes || rd32(record, off::hashAddFn) != l->addFn ||
        rd32(record, off::hashOutFn) != l->outFn)
        return nullptr;
    return l;
}

// Compresses exactly one block with whichever engine is current.
void TamrSha1Transform(std::uint32_t chain[5], const std::uint8_t block[64]) {
    currentShaEngine().sha1(chain, block, 1);
}

void TamrSha256Transform(std::uint32_t chain[8], const std::uint8_t block[64]) {
    currentShaEngine().sha256(chain, block, 1);
}

void TamrSha1SetHashInitialValue(void* record) {
    setInitial(record, kSha1Layout, kSha1Initial);
}
void TamrSha256SetHashInitialValue(void* record) {
    setInitial(record, kSha256Layout, kSha256Initial);
}
void Sha1Refresh(void* record) {
    refresh(record, kSha1Layout, kSha1Initial);
}
void Sha256Refresh(void* record) {
    refresh(record, kSha256Layout, kSha256Initial);
}
void Sha1AddMessage(void* record, const std::uint8_t* data, std::size_t length) {
    addMessage<kSha1Layout>(record, data, length);
}
void Sha256AddMessage(void* record, const std::uint8_t* data, std::size_t length) {
    addMessage<kSha256Layout>(record, data, length);
}
void Sha1OutputHash(void* record, std::uint8_t* out) {
    outputHash(record, kSha1Layout, kSha1Initial, out);
}
void Sha256OutputHash(void* record, std::uint8_t* out) {
    outputHash(record, kSha256Layout, kSha256Initial, out);
}

} // namespace tamr

using namespace tamr;

namespace {

// The full path of an addition: the gate and the slot's status through ServiceScope, then
// addMessage. Kept out of line so that hashAdd's one-byte path stays small.
template <const HashLayout& L, std::uint32_t Slot>
[[gnu::noinline]] std::uint32_t hashAddFull(void* record, const std::uint8_t* data, std::uint32_t length) {
    ServiceScope service(Slot);
    if (service.result() != TAMR_ERROR_NONE)
        return service.result();
    addMessage<L>(record, data, length);
    return TAMR_ERROR_NONE;
}

// An addition after its argument checks. A single byte that leaves the block buffer short of full (the
// way a byte stream arrives, and 63 of every 64 calls of the known-answer test) takes a path without a
// call: the gate, the slot's status, the byte. Everything else, a refusal included, goes the full way.
template <const HashLayout& L, std::uint32_t Slot>
std::uint32_t hashAdd(void* record, const std::uint8_t* data, std::uint32_t length) {
    if (length == 1) {
        // A refusal here writes nothing, so falling through to the full path, which decides the
        // actual refusal, is harmless.
        const Entry entry = tryEnterGate();
        if (entry != Entry::Refused) {
            const std::uint32_t count = rd32(record, L.count()) & 63;
            const bool ready =
                (g_tests[Slot].flags.load(std::memory_order_acquire) & (TAMR_TEST_RUNNING | TAMR_TEST_PASSED)) != 0;
            // count != 63 guarantees count + 1 < 64, which is what appendShort requires. A byte
            // that would complete the block goes the full way, where it gets compressed.
            if (ready && count != 63) {
                appendShort<L>(record, count, data, 1);
                leaveGate(entry);
                return TAMR_ERROR_NONE;
            }
            // The gate is left before hashAddFull enters it again through ServiceScope.
            leaveGate(entry);
        }
    }
    return hashAddFull<L, Slot>(record, data, length);
}

// A null record is not an error here: checkCapacity answers it with the needed size and
// TAMR_ERROR_BUFFER_TOO_SMALL.
std::uint32_t hashSetup(void* record, std::uint32_t* size, const HashLayout& l, std::uint32_t slot) {
    if (size == nullptr)
        return TAMR_ERROR_NULL_SIZE;
    ServiceScope service(slot);
    if (service.result() != TAMR_ERROR_NONE)
        return service.result();
    if (const std::uint32_t rc = checkCapacity(record, size, l.recordSize); rc != TAMR_ERROR_NONE)
        return rc;
    if (&l == &kSha1Layout)
        setup(record, l, kSha1Initial);
    else
        setup(record, l, kSha256Initial);
    *size = l.recordSize;
    return TAMR_ERROR_NONE;
}

} // namespace

std::uint32_t TamrSha1Setup(void* record, std::uint32_t* size) {
    return hashSetup(record, size, kSha1Layout, TAMR_SLOT_SHA1);
}

std::uint32_t TamrSha256Setup(void* record, std::uint32_t* size) {
    return hashSetup(record, size, kSha256Layout, TAMR_SLOT_SHA256);
}

// Checks run in this order: null record, kind and add function, then input. Only after that is the
// gate entered, inside hashAdd.
std::uint32_t TamrHashAdd(void* record, const std::uint8_t* data, std::uint32_t length) {
    if (record == nullptr)
        return TAMR_ERROR_NULL_CONTEXT;
    const HashLayout* l = hashFor(record, HashUse::Add);
    if (l == nullptr)
        return TAMR_ERROR_BAD_CONTEXT;
    // A null pointer and a zero length both give TAMR_ERROR_NULL_INPUT.
    if (data == nullptr || length == 0)
        return TAMR_ERROR_NULL_INPUT;
    if (l == &kSha1Layout)
        return hashAdd<kSha1Layout, TAMR_SLOT_SHA1>(record, data, length);
    return hashAdd<kSha256Layout, TAMR_SLOT_SHA256>(record, data, length);
}

std::uint32_t TamrHashOut(void* record, std::uint8_t* output, std::uint32_t length) {
    if (record == nullptr)
        return TAMR_ERROR_NULL_CONTEXT;
    const HashLayout* l = hashFor(record, HashUse::Out);
    if (l == nullptr)
        return TAMR_ERROR_BAD_CONTEXT;
    if (output == nullptr)
        return TAMR_ERROR_NULL_OUTPUT;
    // The output length must equal the digest size exactly: 20 for SHA-1, 32 for SHA-256.
    if (length != l->digestBytes)
        return TAMR_ERROR_BAD_DATA_LENGTH;
    ServiceScope service(slotOf(*l));
    if (service.result() != TAMR_ERROR_NONE)
        return service.result();
    // After writing the digest, the record is reset to an empty message.
    outputHash(record, *l, initialOf(*l), output);
    return TAMR_ERROR_NONE;
}

// Keys two caller-owned SHA-1 records with the padded key, then keeps byte copies of both in the
// HMAC record's tail. Those copies let each output restore the keyed state.
std::uint32_t TamrHmacSetup(void* innerHash, void* outerHash, const std::uint8_t* key,
                            std::uint32_t keyLength, void* record, std::uint32_t* size) {
    if (innerHash == nullptr)
        return TAMR_ERROR_NULL_CONTEXT;
    // A SHA-256 record gets its own error before the full layout check, which would otherwise
    // report it as a bad context.
    if (rd32(innerHash, off::kind) == TAMR_KIND_SHA2)
        return TAMR_ERROR_UNSUPPORTED_HASH;
    if (hashLayoutOf(innerHash) != &kSha1Layout)
        return TAMR_ERROR_BAD_CONTEXT;
    if (outerHash == nullptr)
        return TAMR_ERROR_NULL_CONTEXT;
    if (hashLayoutOf(outerHash) != &kSha1Layout)
        return TAMR_ERROR_BAD_CONTEXT;
    if (key == nullptr || keyLength == 0)
        return TAMR_ERROR_NULL_INPUT;
    if (size == nullptr)
        return TAMR_ERROR_NULL_SIZE;
    ServiceScope service(TAMR_SLOT_SHA1_HMAC);
    if (service.result() != TAMR_ERROR_NONE)
        return service.result();
    // hashLayoutOf has already required each size to equal the SHA-1 record size, so the two sizes
    // are equal.
    const std::uint32_t innerSize = rd32(innerHash, off::size);
    const std::uint32_t outerSize = rd32(outerHash, off::size);
    const std::uint32_t blockBytes = kSha1Layout.blockBytes;
    // The tail must hold both saved records, and first the two 64-byte pads built in the same
    // place, so it takes the larger need. For instance, two 40-byte records would need only 80
    // bytes, and the pads' 128 would decide.
    const std::uint32_t copies =
        innerSize + outerSize > 2 * blockBytes ? innerSize + outerSize : 2 * blockBytes;
    const std::uint32_t need = static_cast<std::uint32_t>(off::hmacFixed) + copies;
    if (const std::uint32_t rc = checkCapacity(record, size, need); rc != TAMR_ERROR_NONE)
        return rc;

    // Both hashes start from a fresh message whatever the caller did with them before.
    Sha1Refresh(innerHash);
    Sha1Refresh(outerHash);

    // The padded key is built in the record's tail, which the saved copies overwrite afterwards.
    std::uint8_t* ipad = bytes(record, off::hmacFixed);
    std::uint8_t* opad = ipad + blockBytes;
    std::memset(ipad, 0, blockBytes);
    // A key longer than 64 bytes is replaced by its 20-byte SHA-1 digest, with the rest zero.
    // Because output refreshes the inner record, it is empty again before the pad goes in.
    if (keyLength > blockBytes) {
        Sha1AddMessage(innerHash, key, keyLength);
        Sha1OutputHash(innerHash, ipad);
    } else {
        std::memcpy(ipad, key, keyLength);
    }
    // The HMAC pad constants: the outer pad is the key XOR 0x5C, and the inner pad is the key XOR
    // 0x36.
    for (std::uint32_t i = 0; i < blockBytes; ++i) {
        opad[i] = static_cast<std::uint8_t>(ipad[i] ^ 0x5C);
        ipad[i] = static_cast<std::uint8_t>(ipad[i] ^ 0x36);
    }
    // Each record takes exactly one whole block from an empty state, so addBlocks compresses it
    // straight away and the buffer count stays 0.
    Sha1AddMessage(innerHash, ipad, blockBytes);
    Sha1AddMessage(outerHash, opad, blockBytes);
    // The wipe covers the whole tail, pads included, before the saved copies are written over it.
    wipe(ipad, copies);

    wr32(record, off::kind, TAMR_KIND_HMAC);
    wr32(record, off::size, need);
    wr32(record, off::releaseHook, 0);
    wrPtr(record, off::hmacInner, innerHash);
    wrPtr(record, off::hmacOuter, outerHash);
    wr16(record, off::hmacDigestBytes, static_cast<std::uint16_t>(kSha1Layout.digestBytes));
    // The saved outer copy follows the saved inner copy directly, at hmacSavedInner + innerSize.
    wr16(record, off::hmacSavedOuter, static_cast<std::uint16_t>(off::hmacSavedInner + innerSize));
    // The snapshots hold each record's state just after its pad, which is what TamrHmacOut
    // restores.
    std::memcpy(hmacSavedInner(record), innerHash, innerSize);
    std::memcpy(hmacSavedOuter(record), outerHash, outerSize);
    *size = need;
    return TAMR_ERROR_NONE;
}

// Message bytes go only into the inner hash; the outer hash is used only in TamrHmacOut.
std::uint32_t TamrHmacAdd(void* record, const std::uint8_t* data, std::uint32_t length) {
    if (record == nullptr)
        return TAMR_ERROR_NULL_CONTEXT;
    if (rd32(record, off::kind) != TAMR_KIND_HMAC || hmacInner(record) == nullptr ||
        hmacOuter(record) == nullptr)
        return TAMR_ERROR_BAD_CONTEXT;
    if (rd32(hmacInner(record), off::kind) == TAMR_KIND_SHA2)
        return TAMR_ERROR_UNSUPPORTED_HASH;
    if (data == nullptr || length == 0)
        return TAMR_ERROR_NULL_INPUT;
    ServiceScope service(TAMR_SLOT_SHA1_HMAC);
    if (service.result() != TAMR_ERROR_NONE)
        return service.result();
    Sha1AddMessage(hmacInner(record), data, length);
    return TAMR_ERROR_NONE;
}

std::uint32_t TamrHmacOut(void* record, std::uint8_t* output, std::uint32_t length) {
    if (record == nullptr)
        return TAMR_ERROR_NULL_CONTEXT;
    if (rd32(record, off::kind) != TAMR_KIND_HMAC || hmacInner(record) == nullptr ||
        hmacOuter(record) == nullptr)
        return TAMR_ERROR_BAD_CONTEXT;
    if (output == nullptr || length == 0)
        return TAMR_ERROR_NULL_OUTPUT;
    if (length != rd16(record, off::hmacDigestBytes))
        return TAMR_ERROR_BAD_OUTPUT_LENGTH;
    ServiceScope service(TAMR_SLOT_SHA1_HMAC);
    if (service.result() != TAMR_ERROR_NONE)
        return service.result();
    void* inner = hmacInner(record);
    void* outer = hmacOuter(record);
    // output doubles as scratch space. The inner digest is written there, fed to the outer hash
    // (whose state already holds the outer pad), and then overwritten with the final digest.
    Sha1OutputHash(inner, output);
    Sha1AddMessage(outer, output, length);
    Sha1OutputHash(outer, output);
    // Each copy's length is read from the size field inside the saved bytes. Restoring both
    // records lets the next message start keyed, with no new setup.
    std::memcpy(inner, hmacSavedInner(record), rd32(hmacSavedInner(record), off::size));
    std::memcpy(outer, hmacSavedOuter(record), rd32(hmacSavedOuter(record), off::size));
    return TAMR_ERROR_NONE;
}

std::uint32_t TamrSetShaImplementation(std::uint32_t implementation) {
    // AUTO always re-runs the choice from the processor's features, even when an engine is already
    // chosen.
    if (implementation == TAMR_SHA_IMPL_AUTO) {
        useShaImplementation(bestShaImplementation());
        return TAMR_ERROR_NONE;
    }
    // An unavailable implementation is refused, and the current choice stays as it was.
    if (!TamrShaImplementationAvailable(implementation))
        return TAMR_ERROR_NO_FUNCTION;
    useShaImplementation(implementation);
    return TAMR_ERROR_NONE;
}

std::uint32_t TamrGetShaImplementation() {
    // Called for its side effect: it makes sure an engine is chosen, so the number returned is
    // never AUTO.
    currentShaEngine();
    return g_shaEngineId.load(std::memory_order_acquire);
}

bool TamrShaImplementationAvailable(std::uint32_t implementation) {
    return implementation == TAMR_SHA_IMPL_PORTABLE || (implementation == TAMR_SHA_IMPL_SHANI && cpuHasShaNi());
}

// ---- Known-answer tests of SHA-1 (slot 3) and SHA-256 (slot 6) ----
// They live beside the hash rather than with the other tests (tamr_selftest.cpp) so that they are
// compiled together with TamrHashAdd.

namespace tamr {
namespace {

// FIPS 180-2 examples.
constexpr char kAbc[] = "abc";
// 56 bytes plus the 0x80 marker exceeds 56, so the padding takes the two-block path of outputHash.
constexpr char kTwoBlock[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// One expected digest per vector, in the same order as the vectors.
constexpr std::uint8_t kSha1Answers[3][20] = {{0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                               0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d},
                                              {0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
                                               0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1},
                                              {0x34, 0xaa, 0x97, 0x3c, 0xd4, 0xc4, 0xda, 0xa4, 0xf6, 0x1e,
                                               0xeb, 0x2b, 0xdb, 0xad, 0x27, 0x31, 0x65, 0x34, 0x01, 0x6f}};
constexpr std::uint8_t kSha256Answers[3][32] = {
    {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
     0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad},
    {0x24, 0x8d, 0x6a, 0x61, 0xd2, 0x06, 0x38, 0xb8, 0xe5, 0xc0, 0x26, 0x93, 0x0c, 0x3e, 0x60, 0x39,
     0xa3, 0x3c, 0xe4, 0x59, 0x64, 0xff, 0x21, 0x67, 0xf6, 0xec, 0xed, 0xd4, 0x19, 0xdb, 0x06, 0xc1},
    {0xcd, 0xc7, 0x6e, 0x5c, 0x99, 0x14, 0xfb, 0x92, 0x81, 0xa1, 0xc7, 0xe2, 0x84, 0xd7, 0x3e, 0x67,
     0xf1, 0x80, 0x9a, 0x48, 0xa4, 0x97, 0x20, 0x0e, 0x04, 0x6d, 0x39, 0xcc, 0xc7, 0x11, 0x2c, 0xd0}};

const std::uint8_t* asBytes(const char* s) {
    return reinterpret_cast<const std::uint8_t*>(s);
}

// Flattened: the million one-byte TamrHashAdd calls of the last vector are compiled into the loop, which
// halves what a call costs (the calls, their checks, the gate and the test status are the same).
[[gnu::flatten]] std::uint32_t hashTest(void* work, std::uint32_t size, bool sha256) {
    // Vector numbers are base + 1 to base + 3, placed in the high half by testFailure. For
    // example, a wrong SHA-256 digest for the second vector returns testFailure(0x7002,
    // TAMR_ERROR_KNOWN_ANSWER).
    const std::uint32_t base = sha256 ? 0x7000 : 0x4000;
    const std::uint32_t digestBytes = sha256 ? 32 : 20;
    // A separate copy is used because setup writes the record size back through this pointer.
    std::uint32_t recordSize = size;
    std::uint32_t rc = sha256 ? TamrSha256Setup(work, &recordSize) : TamrSha1Setup(work, &recordSize);
    if (rc != TAMR_ERROR_NONE)
        return testFailure(base + 1, rc);
    std::uint8_t digest[32];
    // One record serves all three vectors, because each TamrHashOut leaves it reset to an empty
    // message.
    for (std::uint32_t v = 0; v < 3; ++v) {
        const std::uint32_t vector = base + v + 1;
        if (v == 0) {
            rc = TamrHashAdd(work, asBytes(kAbc), 3);
        } else if (v == 1) {
            rc = TamrHashAdd(work, asBytes(kTwoBlock), 56);
        } else {
            const std::uint8_t a = 'a';
            // Single-byte additions take hashAdd's one-byte path, except the one in 64 that
            // completes a block. The loop stops at the first error.
            for (std::uint32_t i = 0; i < 1000000 && rc == TAMR_ERROR_NONE; ++i)
                rc = TamrHashAdd(work, &a, 1);
        }
        if (rc == TAMR_ERROR_NONE)
            rc = TamrHashOut(work, digest, digestBytes);
        if (rc == TAMR_ERROR_NONE &&
            std::memcmp(digest, sha256 ? kSha256Answers[v] : kSha1Answers[v], digestBytes) != 0)
            rc = TAMR_ERROR_KNOWN_ANSWER;
        // The work record is released on failure as well as on success.
        if (rc != TAMR_ERROR_NONE) {
            TamrRelease(work);
            return testFailure(vector, rc);
        }
    }
    TamrRelease(work);
    return TAMR_ERROR_NONE;
}

} // namespace

std::uint32_t Sha1Test(void* work, std::uint32_t size) {
    return hashTest(work, size, false);
}
std::uint32_t Sha256Test(void* work, std::uint32_t size) {
    return hashTest(work, size, true);
}

} // namespace tamr
