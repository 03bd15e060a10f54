// The deterministic random-number generator: the FIPS 186-2 Appendix 3.1 construction with a 512-bit
// XKEY and the SHA-1 compression function as G, with a continuous test on its output.
#include "tamr_internal.h"

namespace tamr {
namespace {

// XKEY and the additional input A are both held as 512-bit numbers in this many 32-bit words, most
// significant word first.
constexpr std::uint32_t kXkeyWords = 16;

// A big-endian number of up to 64 bytes, right-aligned in 16 words, most significant word first.
void toWords(const std::uint8_t* data, std::uint32_t length, std::uint32_t* words) {
    // The input is right-aligned in a zeroed 64-byte buffer, so a short value becomes a number
    // with leading zero bytes. For example, 3 bytes land in padded[61..63] and end up in the low
    // three bytes of words[15], with words[0..14] left at 0.
    std::uint8_t padded[64] = {};
    // Callers keep length between 1 and 64; a larger length would put the copy before the start of
    // padded.
    std::memcpy(padded + (64 - length), data, length);
    for (std::uint32_t i = 0; i < kXkeyWords; ++i)
        words[i] = loadBe32(padded + 4 * i);
    wipe(padded, sizeof padded);
}

// XKEY is copied as whole native words, so the record keeps it in the same word order as the local
// array.
void readXkey(const void* record, std::uint32_t* xkey) {
    std::memcpy(xkey, bytes(record, off::rngXkey), 4 * kXkeyWords);
}
void writeXkey(void* record, const std::uint32_t* xkey) {
    std::memcpy(bytes(record, off::rngXkey), xkey, 4 * kXkeyWords);
}

} // namespace

// Propagates the carry from the last word (least significant) toward the first. For example, a =
// {0, 0xFFFFFFFF} plus b = {0, 1} over 2 words gives a[1] = 0 with carry 1, then a[0] = 1.
void LargeAdd(std::uint32_t* a, const std::uint32_t* b, std::uint32_t words) {
    std::uint64_t carry = 0;
    for (std::uint32_t i = words; i-- > 0;) {
        const std::uint64_t sum = static_cast<std::uint64_t>(a[i]) + b[i] + carry;
        a[i] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
    }
}

} // namespace tamr

using namespace tamr;

// Seeds a generator record: XKEY from the seed, the slot offsets, and two zeroed output slots. The
// seed must be 1 to 64 bytes.
std::uint32_t TamrRngSetup(const std::uint8_t* seed, std::uint32_t seedLength, void* record,
                           std::uint32_t* size) {
    if (seed == nullptr || seedLength == 0)
        return TAMR_ERROR_NULL_INPUT;
    if (seedLength > 64)
        return TAMR_ERROR_BAD_INPUT_LENGTH;
    if (size == nullptr)
        return TAMR_ERROR_NULL_SIZE;
    // The gate and the RNG slot's test status are checked before the capacity check, so a refused
    // call does not report a needed size.
    ServiceScope service(TAMR_SLOT_RNG);
    if (service.result() != TAMR_ERROR_NONE)
        return service.result();
    if (const std::uint32_t rc = checkCapacity(record, size, TAMR_RNG_RECORD_SIZE); rc != TAMR_ERROR_NONE)
        return rc;
    std::uint32_t xkey[kXkeyWords];
    toWords(seed, seedLength, xkey);
    wr32(record, off::kind, TAMR_KIND_RNG);
    wr32(record, off::size, TAMR_RNG_RECORD_SIZE);
    wr32(record, off::releaseHook, 0);
    writeXkey(record, xkey);
    // The output slots start at rngSlots and run to the end of the record. prev stays 0, so the
    // first output goes to the first slot and skips the continuous test.
    wr32(record, off::rngFirstSlot, static_cast<std::uint32_t>(off::rngSlots));
    wr32(record, off::rngPrevSlot, 0);
    wr32(record, off::rngEndSlots, TAMR_RNG_RECORD_SIZE);
    // Only two output slots' worth is cleared, which is the rotation TamrRngOut uses when the
    // record ends right after them.
    std::memset(bytes(record, off::rngSlots), 0, 2 * TAMR_RNG_OUTPUT_BYTES);
    wipe(xkey, sizeof xkey);
    *size = TAMR_RNG_RECORD_SIZE;
    return TAMR_ERROR_NONE;
}

// Produces one 20-byte output per call. XKEY advances and the output is written to the next slot
// of the record, then compared with the previous slot.
std::uint32_t TamrRngOut(void* record, const std::uint8_t* additionalInput, std::uint32_t additionalLength,
                         std::uint8_t* output, std::uint32_t outputLength) {
    if (record == nullptr)
        return TAMR_ERROR_NULL_CONTEXT;
    if (rd32(record, off::kind) != TAMR_KIND_RNG)
        return TAMR_ERROR_BAD_CONTEXT;
    // Additional input is either absent with length 0, or present with 1 to 64 bytes. Any other
    // pairing is a length error.
    if ((additionalInput != nullptr && (additionalLength == 0 || additionalLength > 64)) ||
        (additionalInput == nullptr && additionalLength != 0))
        return TAMR_ERROR_BAD_INPUT_LENGTH;
    if (output == nullptr || outputLength == 0)
        return TAMR_ERROR_NULL_OUTPUT;
    if (outputLength != TAMR_RNG_OUTPUT_BYTES)
        return TAMR_ERROR_BAD_OUTPUT_LENGTH;
    ServiceScope service(TAMR_SLOT_RNG);
    if (service.result() != TAMR_ERROR_NONE)
        return service.result();

    // These offsets are read from caller memory, so the check below bounds them before any slot is
    // addressed through them.
    const std::uint32_t first = rd32(record, off::rngFirstSlot);
    const std::uint32_t prev = rd32(record, off::rngPrevSlot);
    const std::uint32_t end = rd32(record, off::rngEndSlots);
    // Slot offsets come from the record; refuse any that would leave it.
    if (first < off::rngSlots || end > TAMR_RNG_RECORD_SIZE || first + TAMR_RNG_OUTPUT_BYTES > end ||
        (prev != 0 && (prev < first || prev + TAMR_RNG_OUTPUT_BYTES > end)))
        return TAMR_ERROR_BAD_CONTEXT;

    std::uint32_t xkey[kXkeyWords];
    // With no additional input A stays 0, so XVAL equals XKEY.
    std::uint32_t a[kXkeyWords] = {};
    readXkey(record, xkey);
    if (additionalInput != nullptr)
        toWords(additionalInput, additionalLength, a);

    std::uint32_t rc = TAMR_ERROR_NONE;
    // An A equal to XKEY, word for word, is refused as stuck before any computation, and XKEY is
    // left unchanged.
    if (std::memcmp(a, xkey, sizeof xkey) == 0) {
        rc = TAMR_ERROR_RNG_STUCK;
    } else {
        // XVAL = XKEY + A; x = G(XVAL); XKEY = XKEY + x + 1.
        std::uint32_t xval[kXkeyWords];
        std::memcpy(xval, xkey, sizeof xval);
        LargeAdd(xval, a, kXkeyWords);
        std::uint8_t block[64];
        for (std::uint32_t i = 0; i < kXkeyWords; ++i)
            storeBe32(block + 4 * i, xval[i]);
        std::uint32_t x[5];
        // G is one SHA-1 compression of the 64-byte XVAL block from the standard initial value,
        // with no padding or length appended.
        std::memcpy(x, kSha1Initial, sizeof x);
        TamrSha1Transform(x, block);

        std::uint32_t addend[kXkeyWords] = {};
        // x's five words are placed as the low 160 bits of a 512-bit number, so XKEY + x + 1 is
        // computed modulo 2^512.
        std::memcpy(addend + kXkeyWords - 5, x, sizeof x);
        LargeAdd(xkey, addend, kXkeyWords);
        std::uint32_t one[kXkeyWords] = {};
        one[kXkeyWords - 1] = 1;
        LargeAdd(xkey, one, kXkeyWords);
        // XKEY is stored before the continuous test, so even an output refused as stuck moves the
        // generator forward.
        writeXkey(record, xkey);

        // Slots are used in turn and wrap to the first when the next would pass end. With first 88
        // and 20-byte outputs, the order is 88, 108, and so on, until 108 + 20 exceeds end.
        std::uint32_t slot = prev == 0 ? first : prev + TAMR_RNG_OUTPUT_BYTES;
        if (slot + TAMR_RNG_OUTPUT_BYTES > end)
            slot = first;
        std::uint8_t* out = bytes(record, slot);
        for (int i = 0; i < 5; ++i)
            storeBe32(out + 4 * i, x[i]);
        // Continuous test: never hand out the same 20 bytes twice in a row.
        if (prev != 0 && std::memcmp(out, bytes(record, prev), TAMR_RNG_OUTPUT_BYTES) == 0) {
            rc = TAMR_ERROR_RNG_STUCK;
        } else {
            // prev changes only when the output passes. After a stuck result, the next call
            // compares against the same previous output.
            wr32(record, off::rngPrevSlot, slot);
            std::memcpy(output, out, TAMR_RNG_OUTPUT_BYTES);
        }
        wipe(xval, sizeof xval);
        wipe(block, sizeof block);
        wipe(x, sizeof x);
        wipe(addend, sizeof addend);
    }
    wipe(xkey, sizeof xkey);
    wipe(a, sizeof a);
    return rc;
}
