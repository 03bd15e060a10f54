// AES records and their ECB and CBC modes, the bulk chunk calls, the IV generator and byte swapping.
#include <atomic>

#include "tamr/tamr_impl.h"
#include "tamr_internal.h"

namespace tamr {
namespace {

// Null until the first AES call or an explicit choice; currentAesEngine fills it lazily, so
// encryption works even if the module never chose an engine.
constinit std::atomic<const AesEngine*> g_engine{nullptr};
// Stays TAMR_AES_IMPL_AUTO only until a concrete implementation is stored; useImplementation
// always receives a concrete id, because bestImplementation never returns AUTO.
constinit std::atomic<std::uint32_t> g_engineId{TAMR_AES_IMPL_AUTO};

// Tries the fastest first: VAES, then AES-NI, then tables. The table engine is the fallback
// because TamrAesImplementationAvailable reports it as present on every processor.
std::uint32_t bestImplementation() {
    if (TamrAesImplementationAvailable(TAMR_AES_IMPL_VAES))
        return TAMR_AES_IMPL_VAES;
    if (TamrAesImplementationAvailable(TAMR_AES_IMPL_AESNI))
        return TAMR_AES_IMPL_AESNI;
    return TAMR_AES_IMPL_TABLES;
}

// Any id other than VAES or AES-NI maps to the table engine; callers pass only ids already
// accepted by TamrAesImplementationAvailable or produced by bestImplementation.
const AesEngine* engineFor(std::uint32_t implementation) {
    switch (implementation) {
    case TAMR_AES_IMPL_VAES:
        return &kAesVaesEngine;
    case TAMR_AES_IMPL_AESNI:
        return &kAesNiEngine;
    default:
        return &kAesTableEngine;
    }
}

// The engine is stored before the id. A reader that acquires the new id therefore also sees the
// new engine, but the pair is not swapped as one unit.
void useImplementation(std::uint32_t implementation) {
    g_engine.store(engineFor(implementation), std::memory_order_release);
    g_engineId.store(implementation, std::memory_order_release);
}

// ---- AES record access ----

struct AesView {
    // Null when the record has no schedule for that direction, because viewAes leaves it unset for
    // offset 0.
    const std::uint8_t* encKeys = nullptr;
    const std::uint8_t* decKeys = nullptr;
    // Round count: 10, 12 or 14 for 128-, 192- or 256-bit keys.
    unsigned nr = 0;
};

AesView viewAes(const void* aes) {
    AesView v;
    // Nk is the key length in 32-bit words, so a 192-bit key gives Nk 6 and 6 + 6 = 12 rounds.
    v.nr = rd32(aes, off::aesNk) + 6;
    const std::uint32_t e = rd32(aes, off::aesEncryptSchedule);
    const std::uint32_t d = rd32(aes, off::aesDecryptSchedule);
    // An offset of 0 means that direction was not set up; TamrAesSetup writes 0 for a direction it
    // was not asked for.
    if (e != 0)
        v.encKeys = bytes(aes, e);
    if (d != 0)
        v.decKeys = bytes(aes, d);
    return v;
}

// A direction counts only when both the function tag and the schedule offset are present.
bool aesHasEncrypt(const void* aes) {
    return rd32(aes, off::aesEncryptFn) == FN_AESWRAP_ENCRYPT && rd32(aes, off::aesEncryptSchedule) != 0;
}
bool aesHasDecrypt(const void* aes) {
    return rd32(aes, off::aesDecryptFn) == FN_AESWRAP_DECRYPT && rd32(aes, off::aesDecryptSchedule) != 0;
}

// Shared setup of the two mode records.
std::uint32_t modeSetup(void* aes, void* mode, std::uint32_t* size, std::uint32_t kind, std::uint32_t slot,
                        Fn encryptFn, Fn decryptFn) {
    // Checks the AES record before the size pointer and the gate, so a bad cipher is reported
    // first.
    if (aes == nullptr)
        return TAMR_ERROR_NULL_CONTEXT;
    if (rd32(aes, off::kind) != TAMR_KIND_AES)
        return TAMR_ERROR_NOT_AES;
    const bool enc = aesHasEncrypt(aes);
    const bool dec = aesHasDecrypt(aes);
    if (!enc && !dec)
        return TAMR_ERROR_BAD_CONTEXT;
    if (rd32(aes, off::aesBlockBytes) != TAMR_AES_BLOCK_BYTES)
        return TAMR_ERROR_BAD_BLOCK_SIZE;
    if (size == nullptr)
        return TAMR_ERROR_NULL_SIZE;
    // Any error from the scope ends the call before the mode record is written.
    ServiceScope service(slot);
    if (service.result() != TAMR_ERROR_NONE)
        return service.result();
    // Nothing is written into the mode record unless it has room for TAMR_MODE_RECORD_SIZE bytes.
    if (const std::uint32_t rc = checkCapacity(mode, size, TAMR_MODE_RECORD_SIZE); rc != TAMR_ERROR_NONE)
        return rc;
    wr32(mode, off::kind, kind);
    wr32(mode, off::size, TAMR_MODE_RECORD_SIZE);
    wr32(mode, off::releaseHook, 0);
    // Only a pointer to the AES record is kept, not its keys. The AES record must therefore stay
    // valid and unchanged for as long as the mode record is used; modeCipher reads it again on
    // every call.
    wrPtr(mode, off::modeCipher, aes);
    // A direction the AES record lacks gets FN_NONE, so cipherCall later rejects it with
    // TAMR_ERROR_NO_FUNCTION.
    wr16(mode, off::modeEncryptFn, static_cast<std::uint16_t>(enc ? encryptFn : FN_NONE));
    wr16(mode, off::modeDecryptFn, static_cast<std::uint16_t>(dec ? decryptFn : FN_NONE));
    *size = TAMR_MODE_RECORD_SIZE;
    return TAMR_ERROR_NONE;
}

// The checks every mode call makes on the AES record behind it. On success *view is filled.
std::uint32_t modeCipher(void* mode, bool encrypt, AesView* view) {
    // Rechecked on every call because the mode only refers to the AES record and does not copy it.
    void* aes = rdPtr(mode, off::modeCipher);
    if (aes == nullptr)
        return TAMR_ERROR_BAD_CONTEXT;
    if (rd32(aes, off::kind) != TAMR_KIND_AES)
        return TAMR_ERROR_NOT_AES;
    if (encrypt ? !aesHasEncrypt(aes) : !aesHasDecrypt(aes))
        return TAMR_ERROR_NO_FUNCTION;
    *view = viewAes(aes);
    return TAMR_ERROR_NONE;
}

std::uint32_t ecbRun(void* mode, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* in,
                     std::uint8_t* out, std::uint32_t length, bool encrypt) {
    AesView v;
    if (const std::uint32_t rc = modeCipher(mode, encrypt, &v); rc != TAMR_ERROR_NONE)
        return rc;
    // ECB takes no IV. Even a non-null pointer paired with length 0 is refused here.
    if (iv != nullptr || ivLength != 0)
        return TAMR_ERROR_IV_NOT_ALLOWED;
    // Whole blocks only: 48 bytes run as 3 blocks, while 40 bytes are rejected.
    if (length % TAMR_AES_BLOCK_BYTES != 0)
        return TAMR_ERROR_BAD_DATA_LENGTH;
    // Both the ECB slot and the underlying AES slot must be ready.
    if (const std::uint32_t st = slotsReady(TAMR_SLOT_AES_ECB, TAMR_SLOT_AES); st != TAMR_ERROR_NONE)
        return st;
    const AesEngine& e = currentAesEngine();
    if (encrypt)
        e.encryptBlocks(v.encKeys, v.nr, in, out, length / 16);
    else
        e.decryptBlocks(v.decKeys, v.nr, in, out, length / 16);
    return TAMR_ERROR_NONE;
}

std::uint32_t cbcRun(void* mode, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* in,
                     std::uint8_t* out, std::uint32_t length, bool encrypt) {
    AesView v;
    if (const std::uint32_t rc = modeCipher(mode, encrypt, &v); rc != TAMR_ERROR_NONE)
        return rc;
    // The engine's CBC call reads the chain value from iv and writes the last ciphertext block
    // back into it, so consecutive calls with the same buffer continue one chain.
    if (iv == nullptr)
        return TAMR_ERROR_NULL_IV;
    if (ivLength != TAMR_AES_BLOCK_BYTES)
        return TAMR_ERROR_BAD_IV_LENGTH;
    if (length % TAMR_AES_BLOCK_BYTES != 0)
        return TAMR_ERROR_BAD_DATA_LENGTH;
    if (const std::uint32_t st = slotsReady(TAMR_SLOT_AES_CBC, TAMR_SLOT_AES); st != TAMR_ERROR_NONE)
        return st;
    const AesEngine& e = currentAesEngine();
    if (encrypt)
        e.cbcEncrypt(v.encKeys, v.nr, iv, in, out, length / 16);
    else
        e.cbcDecrypt(v.decKeys, v.nr, iv, in, out, length / 16);
    return TAMR_ERROR_NONE;
}

// Makes no kind or null checks of its own; cipherCall makes them before it gets here.
std::uint32_t aeswrap(void* aes, const std::uint8_t* in, std::uint8_t* out, bool encrypt) {
    if (encrypt ? !aesHasEncrypt(aes) : !aesHasDecrypt(aes))
        return TAMR_ERROR_NO_FUNCTION;
    if (const std::uint32_t st = slotStatus(TAMR_SLOT_AES); st != TAMR_ERROR_NONE)
        return st;
    const AesView v = viewAes(aes);
    const AesEngine& e = currentAesEngine();
    if (encrypt)
        e.encryptBlocks(v.encKeys, v.nr, in, out, 1);
    else
        e.decryptBlocks(v.decKeys, v.nr, in, out, 1);
    return TAMR_ERROR_NONE;
}

// TamrEncrypt and TamrDecrypt: argument checks by record kind, then the gate and the mode's own call.
std::uint32_t cipherCall(void* record, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* in,
                         std::uint8_t* out, std::uint32_t length, bool encrypt) {
    // Null and zero-length inputs are rejected for every kind before the record's kind is read.
    if (record == nullptr)
        return TAMR_ERROR_NULL_CONTEXT;
    if (in == nullptr)
        return TAMR_ERROR_NULL_INPUT;
    if (out == nullptr)
        return TAMR_ERROR_NULL_OUTPUT;
    if (length == 0)
        return TAMR_ERROR_BAD_DATA_LENGTH;
    const std::uint32_t kind = rd32(record, off::kind);
    // The function tag stored at setup must match both the kind and the direction, for example
    // FN_CBC_DECRYPT for a CBC decrypt.
    if (kind == TAMR_KIND_ECB || kind == TAMR_KIND_CBC) {
        const bool ecb = kind == TAMR_KIND_ECB;
        const std::uint16_t want = static_cast<std::uint16_t>(
            encrypt ? (ecb ? FN_ECB_ENCRYPT : FN_CBC_ENCRYPT) : (ecb ? FN_ECB_DECRYPT : FN_CBC_DECRYPT));
        if (rd16(record, encrypt ? off::modeEncryptFn : off::modeDecryptFn) != want)
            return TAMR_ERROR_NO_FUNCTION;
        // Pointer and length must be given together or not at all; each mode then applies its own
        // rule (ECB forbids an IV, CBC requires 16 bytes).
        if ((iv == nullptr) != (ivLength == 0))
            return TAMR_ERROR_IV_MISMATCH;
        // The gate is entered only after every argument check has passed.
        ServiceScope service(TAMR_SLOT_COUNT);
        if (service.result() != TAMR_ERROR_NONE)
            return service.result();
        if (ecb)
            return encrypt ? EcbEncrypt(record, iv, ivLength, in, out, length)
                           : EcbDecrypt(record, iv, ivLength, in, out, length);
        return encrypt ? CbcEncrypt(record, iv, ivLength, in, out, length)
                       : CbcDecrypt(record, iv, ivLength, in, out, length);
    }
    // A bare AES record works one 16-byte block at a time, with no IV.
    if (kind == TAMR_KIND_AES) {
        if (rd32(record, encrypt ? off::aesEncryptFn : off::aesDecryptFn) !=
            (encrypt ? FN_AESWRAP_ENCRYPT : FN_AESWRAP_DECRYPT))
            return TAMR_ERROR_NO_FUNCTION;
        if (iv != nullptr || ivLength != 0)
            return TAMR_ERROR_IV_NOT_ALLOWED;
        if (length != TAMR_AES_BLOCK_BYTES)
            return TAMR_ERROR_BAD_DATA_LENGTH;
        ServiceScope service(TAMR_SLOT_COUNT);
        if (service.result() != TAMR_ERROR_NONE)
            return service.result();
        return encrypt ? AeswrapEncrypt(record, in, out) : AeswrapDecrypt(record, in, out);
    }
    // Any other kind, including an unset record, ends here.
    return TAMR_ERROR_BAD_CONTEXT;
}

// TamrCbcEncryptChunks and TamrCbcDecryptChunks.
std::uint32_t chunkCall(void* record, std::uint32_t firstChunk, std::uint32_t chunkSize,
                        const std::uint8_t* in, std::uint8_t* out, std::size_t length, bool encrypt) {
    if (record == nullptr)
        return TAMR_ERROR_NULL_CONTEXT;
    if (rd32(record, off::kind) != TAMR_KIND_CBC)
        return TAMR_ERROR_BAD_CONTEXT;
    if (rd16(record, encrypt ? off::modeEncryptFn : off::modeDecryptFn) !=
        (encrypt ? FN_CBC_ENCRYPT : FN_CBC_DECRYPT))
        return TAMR_ERROR_NO_FUNCTION;
    if (in == nullptr)
        return TAMR_ERROR_NULL_INPUT;
    if (out == nullptr)
        return TAMR_ERROR_NULL_OUTPUT;
    // Every chain must be whole blocks: the run, and each full chunk when there is more than one.
    if (length == 0 || chunkSize == 0 || length % TAMR_AES_BLOCK_BYTES != 0 ||
        (length > chunkSize && chunkSize % TAMR_AES_BLOCK_BYTES != 0))
        return TAMR_ERROR_BAD_DATA_LENGTH;
    // Here the gate is entered before the AES record behind the mode is checked.
    ServiceScope service(TAMR_SLOT_COUNT);
    if (service.result() != TAMR_ERROR_NONE)
        return service.result();
    AesView v;
    if (const std::uint32_t rc = modeCipher(record, encrypt, &v); rc != TAMR_ERROR_NONE)
        return rc;
    if (const std::uint32_t st = slotsReady(TAMR_SLOT_AES_CBC, TAMR_SLOT_AES); st != TAMR_ERROR_NONE)
        return st;

    const AesEngine& e = currentAesEngine();
    // A chunk chain and the tail both use the same key schedule and round count.
    const std::uint8_t* keys = encrypt ? v.encKeys : v.decKeys;
    const AesEngine::Chunks chunks = encrypt ? e.cbcEncryptChunks : e.cbcDecryptChunks;
    // Example: chunkSize 4096 and length 10000 give 2 full chunks of 256 blocks each, plus a
    // 1808-byte tail. With chunkSize 100 and length 96, there are 0 full chunks and the 96 bytes
    // form the tail, which is why chunkSize need not be whole blocks then.
    const std::size_t fullChunks = length / chunkSize;
    const std::size_t chunkBlocks = chunkSize / TAMR_AES_BLOCK_BYTES;

    // IVs are generated 256 at a time so the buffer stays at 4096 bytes on the stack, however many
    // chunks there are.
    constexpr std::size_t kBatch = 256;
    std::uint8_t ivs[kBatch * 16];
    // Chunk k of the run gets IV number firstChunk + k. A caller can therefore split a long run
    // into pieces by advancing firstChunk, and the index wraps as a 32-bit value.
    std::uint32_t index = firstChunk;
    std::size_t done = 0;
    while (done < fullChunks) {
        const std::size_t n = fullChunks - done < kBatch ? fullChunks - done : kBatch;
        for (std::size_t i = 0; i < n; ++i)
            TamrMakeIv32(index++, ivs + 16 * i, 16);
        // The last argument is the input left after this batch. In the 10000-byte example with one
        // batch of 2 chunks, that is 10000 − 8192 = 1808.
        chunks(keys, v.nr, ivs, n, chunkBlocks, in + done * chunkSize, out + done * chunkSize,
               length - (done + n) * chunkSize);
        done += n;
    }
    // The tail is a final shorter chain that is still whole blocks.
    const std::size_t tail = length - fullChunks * chunkSize;
    if (tail != 0) {
        // The tail takes the next IV number and reuses the start of the IV buffer. The chain value
        // written back by the engine is not returned.
        TamrMakeIv32(index, ivs, 16);
        (encrypt ? e.cbcEncrypt : e.cbcDecrypt)(keys, v.nr, ivs, in + fullChunks * chunkSize,
                                                out + fullChunks * chunkSize, tail / TAMR_AES_BLOCK_BYTES);
    }
    return TAMR_ERROR_NONE;
}

} // namespace

// Selects the best engine on first use, so every caller gets a non-null engine.
const AesEngine& currentAesEngine() {
    const AesEngine* e = g_engine.load(std::memory_order_acquire);
    if (e == nullptr) {
        selectBestAesEngine();
        e = g_engine.load(std::memory_order_acquire);
    }
    return *e;
}

void selectBestAesEngine() {
    // An engine that is already set, including one chosen by TamrSetAesImplementation, is left
    // alone.
    if (g_engine.load(std::memory_order_acquire) == nullptr)
        useImplementation(bestImplementation());
}

std::uint32_t AeswrapEncrypt(void* aesRecord, const std::uint8_t* in, std::uint8_t* out) {
    return aeswrap(aesRecord, in, out, true);
}
std::uint32_t AeswrapDecrypt(void* aesRecord, const std::uint8_t* in, std::uint8_t* out) {
    return aeswrap(aesRecord, in, out, false);
}
std::uint32_t EcbEncrypt(void* mode, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* in,
                         std::uint8_t* out, std::uint32_t length) {
    return ecbRun(mode, iv, ivLength, in, out, length, true);
}
std::uint32_t EcbDecrypt(void* mode, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* in,
                         std::uint8_t* out, std::uint32_t length) {
    return ecbRun(mode, iv, ivLength, in, out, length, false);
}
std::uint32_t CbcEncrypt(void* mode, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* in,
                         std::uint8_t* out, std::uint32_t length) {
    return cbcRun(mode, iv, ivLength, in, out, length, true);
}
std::uint32_t CbcDecrypt(void* mode, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* in,
                         std::uint8_t* out, std::uint32_t length) {
    return cbcRun(mode, iv, ivLength, in, out, length, false);
}

} // namespace tamr

using namespace tamr;

// Arguments are checked in a fixed order, and the first failure decides the error code.
std::uint32_t TamrAesSetup(std::uint32_t blockBits, const std::uint8_t* key, std::uint32_t keyBits,
                           std::uint32_t direction, void* record, std::uint32_t* size) {
    if (blockBits != 128)
        return TAMR_ERROR_BAD_BLOCK_SIZE;
    if (key == nullptr)
        return TAMR_ERROR_NULL_KEY;
    if (keyBits != 128 && keyBits != 192 && keyBits != 256)
        return TAMR_ERROR_BAD_KEY_LENGTH;
    // Direction must be nonzero and use only the encrypt and decrypt bits.
    if (direction == 0 || (direction & ~TAMR_DIRECTION_BOTH) != 0)
        return TAMR_ERROR_BAD_DIRECTION;
    if (size == nullptr)
        return TAMR_ERROR_NULL_SIZE;
    ServiceScope service(TAMR_SLOT_AES);
    if (service.result() != TAMR_ERROR_NONE)
        return service.result();

    // For a 128-bit key: nk 4, nr 10, 11 round keys, so 176 schedule bytes. Both directions need
    // TAMR_AES_RECORD_FIXED_SIZE + 352 bytes.
    const std::uint32_t nk = keyBits / 32;
    const std::uint32_t nr = nk + 6;
    const std::uint32_t scheduleBytes = 16 * (nr + 1);
    const bool enc = (direction & TAMR_DIRECTION_ENCRYPT) != 0;
    const bool dec = (direction & TAMR_DIRECTION_DECRYPT) != 0;
    const std::uint32_t need =
        TAMR_AES_RECORD_FIXED_SIZE + scheduleBytes * ((enc ? 1u : 0u) + (dec ? 1u : 0u));
    if (const std::uint32_t rc = checkCapacity(record, size, need); rc != TAMR_ERROR_NONE)
        return rc;

    // The encrypt schedule comes first. The decrypt schedule follows it, or takes its place when
    // only decrypting. An offset of 0 marks a direction as absent.
    const std::uint32_t encOffset = enc ? static_cast<std::uint32_t>(off::aesSchedules) : 0;
    const std::uint32_t decOffset =
        dec ? static_cast<std::uint32_t>(off::aesSchedules) + (enc ? scheduleBytes : 0) : 0;
    wr32(record, off::kind, TAMR_KIND_AES);
    wr32(record, off::size, need);
    wr32(record, off::releaseHook, 0);
    wr32(record, off::aesBlockBytes, TAMR_AES_BLOCK_BYTES);
    wr32(record, off::aesKeyBytes, keyBits / 8);
    wr32(record, off::aesEncryptFn, enc ? FN_AESWRAP_ENCRYPT : FN_NONE);
    wr32(record, off::aesDecryptFn, dec ? FN_AESWRAP_DECRYPT : FN_NONE);
    wr32(record, off::aesNk, nk);
    wr32(record, off::aesEncryptSchedule, encOffset);
    wr32(record, off::aesDecryptSchedule, decOffset);
    if (enc)
        TamrAesExpandKey(key, nk, bytes(record, encOffset));
    // When both directions are set up, the decrypt schedule is copied from the encrypt schedule
    // instead of expanding the key twice. TamrAesConvertKey then turns it into the inverse-cipher
    // form the engines expect.
    if (dec) {
        std::uint8_t* d = bytes(record, decOffset);
        if (enc)
            std::memcpy(d, bytes(record, encOffset), scheduleBytes);
        else
            TamrAesExpandKey(key, nk, d);
        TamrAesConvertKey(d, nr);
    }
    *size = need;
    return TAMR_ERROR_NONE;
}

std::uint32_t TamrEcbSetup(void* aesRecord, void* modeRecord, std::uint32_t* size) {
    return modeSetup(aesRecord, modeRecord, size, TAMR_KIND_ECB, TAMR_SLOT_AES_ECB, FN_ECB_ENCRYPT,
                     FN_ECB_DECRYPT);
}

std::uint32_t TamrCbcSetup(void* aesRecord, void* modeRecord, std::uint32_t* size) {
    return modeSetup(aesRecord, modeRecord, size, TAMR_KIND_CBC, TAMR_SLOT_AES_CBC, FN_CBC_ENCRYPT,
                     FN_CBC_DECRYPT);
}

std::uint32_t TamrEncrypt(void* record, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* input,
                          std::uint8_t* output, std::uint32_t length) {
    return cipherCall(record, iv, ivLength, input, output, length, true);
}

std::uint32_t TamrDecrypt(void* record, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* input,
                          std::uint8_t* output, std::uint32_t length) {
    return cipherCall(record, iv, ivLength, input, output, length, false);
}

std::uint32_t TamrCbcEncryptChunks(void* cbcRecord, std::uint32_t firstChunk, std::uint32_t chunkSize,
                                   const std::uint8_t* input, std::uint8_t* output, std::size_t length) {
    return chunkCall(cbcRecord, firstChunk, chunkSize, input, output, length, true);
}

std::uint32_t TamrCbcDecryptChunks(void* cbcRecord, std::uint32_t firstChunk, std::uint32_t chunkSize,
                                   const std::uint8_t* input, std::uint8_t* output, std::size_t length) {
    return chunkCall(cbcRecord, firstChunk, chunkSize, input, output, length, false);
}

// Deterministic: the same seed always yields the same bytes.
std::uint32_t TamrMakeIv32(std::uint32_t seed, std::uint8_t* buffer, std::uint32_t length) {
    if (buffer == nullptr || length == 0)
        return TAMR_ERROR_NULL_OUTPUT;
    // Works in 4-byte words, so 16 is accepted and 18 is rejected.
    if (length % 4 != 0)
        return TAMR_ERROR_BAD_OUTPUT_LENGTH;
    std::uint32_t x = seed;
    for (std::uint32_t i = 0; i < length; i += 4) {
        // Each word is the next value of a 31-bit linear congruential step, written least
        // significant byte first. For seed 0 the first value is 12345 (0x3039), so the bytes are
        // 39 30 00 00.
        x = (1103515245u * x + 12345u) & 0x7FFFFFFFu;
        buffer[i] = static_cast<std::uint8_t>(x);
        buffer[i + 1] = static_cast<std::uint8_t>(x >> 8);
        buffer[i + 2] = static_cast<std::uint8_t>(x >> 16);
        buffer[i + 3] = static_cast<std::uint8_t>(x >> 24);
    }
    return TAMR_ERROR_NONE;
}

std::uint32_t TamrSwapBytes32(std::uint32_t* words, std::uint32_t count) {
    // A null array with count 0 is accepted as an empty swap.
    if (words == nullptr && count != 0)
        return TAMR_ERROR_NULL_INPUT;
    // Reverses each word in place: 0x11223344 becomes 0x44332211.
    for (std::uint32_t i = 0; i < count; ++i)
        words[i] = __builtin_bswap32(words[i]);
    return TAMR_ERROR_NONE;
}

std::uint32_t TamrSetAesImplementation(std::uint32_t implementation) {
    // AUTO resolves to a concrete implementation at once, so the getter never returns AUTO.
    if (implementation == TAMR_AES_IMPL_AUTO) {
        useImplementation(bestImplementation());
        return TAMR_ERROR_NONE;
    }
    // When the implementation is unavailable, the previous engine and id stay in place.
    if (!TamrAesImplementationAvailable(implementation))
        return TAMR_ERROR_NO_FUNCTION;
    useImplementation(implementation);
    return TAMR_ERROR_NONE;
}

std::uint32_t TamrGetAesImplementation() {
    // Called to force the lazy first selection, so the id read next is a concrete one.
    currentAesEngine();
    return g_engineId.load(std::memory_order_acquire);
}

bool TamrAesImplementationAvailable(std::uint32_t implementation) {
    switch (implementation) {
    case TAMR_AES_IMPL_TABLES:
        return true;
    case TAMR_AES_IMPL_AESNI:
        return cpuHasAesNi();
    case TAMR_AES_IMPL_VAES:
        // VAES needs AES-NI as well, because the VAES engine uses AES-NI code for work it does not
        // do in bulk.
        return cpuHasAesNi() && cpuHasVaes512();
    default:
        return false;
    }
}
