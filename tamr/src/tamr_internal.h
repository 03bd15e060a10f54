// Internal layout of the module's records and the entry points shared between its source files.
// Not for files compiled with processor-specific flags (see tamr_aes_engine.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tamr/tamr.h"
#include "tamr_aes_engine.h"

namespace tamr {

// ---- Byte access to records (records are plain caller memory of any alignment) ----

inline std::uint32_t rd32(const void* base, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(base) + off, sizeof v);
    return v;
}
inline void wr32(void* base, std::size_t off, std::uint32_t v) {
    std::memcpy(static_cast<std::uint8_t*>(base) + off, &v, sizeof v);
}
inline std::uint16_t rd16(const void* base, std::size_t off) {
    std::uint16_t v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(base) + off, sizeof v);
    return v;
}
inline void wr16(void* base, std::size_t off, std::uint16_t v) {
    std::memcpy(static_cast<std::uint8_t*>(base) + off, &v, sizeof v);
}
inline void* rdPtr(const void* base, std::size_t off) {
    void* v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(base) + off, sizeof v);
    return v;
}
inline void wrPtr(void* base, std::size_t off, const void* v) {
    std::memcpy(static_cast<std::uint8_t*>(base) + off, &v, sizeof v);
}
inline std::uint8_t* bytes(void* base, std::size_t off) {
    return static_cast<std::uint8_t*>(base) + off;
}
inline const std::uint8_t* bytes(const void* base, std::size_t off) {
    return static_cast<const std::uint8_t*>(base) + off;
}

// FIPS byte order: a word is read from and written to bytes most significant byte first.
inline std::uint32_t loadBe32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
}
inline void storeBe32(std::uint8_t* p, std::uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

// Zeroes memory in a way the optimiser keeps.
inline void wipe(void* p, std::size_t n) {
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// ---- Record layouts (byte offsets). Pointers to other records are stored unaligned; pointers into the
// record itself and function references are 32-bit values (an offset or a function number), which keeps
// records the same size on every platform and lets a record be copied as plain bytes. ----

namespace off {
inline constexpr std::size_t kind = 0;
inline constexpr std::size_t size = 4;
inline constexpr std::size_t releaseHook = 8; // always 0: no record kind of this module needs one
inline constexpr std::size_t header = 12;

// "Aes"
inline constexpr std::size_t aesBlockBytes = 12;
inline constexpr std::size_t aesKeyBytes = 16;
inline constexpr std::size_t aesEncryptFn = 20;
inline constexpr std::size_t aesDecryptFn = 24;
inline constexpr std::size_t aesNk = 28;
inline constexpr std::size_t aesEncryptSchedule = 32; // offset of the schedule in the record, 0 = none
inline constexpr std::size_t aesDecryptSchedule = 36;
inline constexpr std::size_t aesSchedules = 40;

// "Ecb", "Cbc"
inline constexpr std::size_t modeCipher = 12; // pointer to the AES record (not owned)
inline constexpr std::size_t modeEncryptFn = 20;
inline constexpr std::size_t modeDecryptFn = 22;

// "Sha1", "Sha2"
inline constexpr std::size_t hashBlockBytes = 12;
inline constexpr std::size_t hashDigestBytes = 16;
inline constexpr std::size_t hashAddFn = 20;
inline constexpr std::size_t hashOutFn = 24;
inline constexpr std::size_t hashChain = 28; // 5 or 8 words, then the block buffer, count, total length

// "Hmac"
inline constexpr std::size_t hmacInner = 12; // pointers to the caller's hash records
inline constexpr std::size_t hmacOuter = 20;
inline constexpr std::size_t hmacDigestBytes = 28; // 16-bit
inline constexpr std::size_t hmacSavedOuter = 30;  // 16-bit offset of the saved outer record
inline constexpr std::size_t hmacSavedInner = 32;  // the saved inner record starts here
inline constexpr std::size_t hmacFixed = 32;

// "Rng"
inline constexpr std::size_t rngXkey = 12;      // 16 words, most significant first
inline constexpr std::size_t rngFirstSlot = 76; // offsets of the output slots in the record
inline constexpr std::size_t rngPrevSlot = 80;  // 0 until the first output
inline constexpr std::size_t rngEndSlots = 84;
inline constexpr std::size_t rngSlots = 88;
} // namespace off

// Function numbers stored in records. Unique across kinds, so a number from another kind is refused.
enum Fn : std::uint32_t {
    FN_NONE = 0,
    FN_AESWRAP_ENCRYPT = 1,
    FN_AESWRAP_DECRYPT = 2,
    FN_ECB_ENCRYPT = 3,
    FN_ECB_DECRYPT = 4,
    FN_CBC_ENCRYPT = 5,
    FN_CBC_DECRYPT = 6,
    FN_SHA1_ADD = 7,
    FN_SHA1_OUT = 8,
    FN_SHA256_ADD = 9,
    FN_SHA256_OUT = 10,
};

// Hash record geometry.
struct HashLayout {
    std::uint32_t kind, blockBytes, digestBytes, chainWords, addFn, outFn, recordSize;
    std::size_t buffer() const { return off::hashChain + 4 * chainWords; }
    std::size_t count() const { return buffer() + 64; }
    std::size_t total() const { return count() + 4; }
};
inline constexpr HashLayout kSha1Layout{TAMR_KIND_SHA1,       64, 20, 5, FN_SHA1_ADD, FN_SHA1_OUT,
                                        TAMR_SHA1_RECORD_SIZE};
inline constexpr HashLayout kSha256Layout{TAMR_KIND_SHA2,         64, 32, 8, FN_SHA256_ADD, FN_SHA256_OUT,
                                          TAMR_SHA256_RECORD_SIZE};

// The layout of a complete hash record (kind, sizes and functions all as its setup left them), or null.
const HashLayout* hashLayoutOf(const void* record);

// The layout of a hash record whose kind tag and function of the given use (add or output) are right,
// or null: what the add and output calls check on every call, two words compared.
enum class HashUse { Add, Out };
inline const HashLayout* hashFor(const void* record, HashUse use) {
    const std::uint32_t kind = rd32(record, off::kind);
    const std::uint32_t fn = rd32(record, use == HashUse::Add ? off::hashAddFn : off::hashOutFn);
    if (kind == TAMR_KIND_SHA1 && fn == (use == HashUse::Add ? FN_SHA1_ADD : FN_SHA1_OUT))
        return &kSha1Layout;
    if (kind == TAMR_KIND_SHA2 && fn == (use == HashUse::Add ? FN_SHA256_ADD : FN_SHA256_OUT))
        return &kSha256Layout;
    return nullptr;
}

// ---- The module's state and the gate (tamr_core.cpp) ----

// TamrState in the low 8 bits, TamrEntryCount above them. Keeping both in one word lets every gate
// decision see the two together, so no interleaving of threads can slip a call past a starting self test
// or start a self test while a call is inside. (The state at the bottom keeps the words the self test's
// own calls compare and store small enough for an instruction's immediate operand.)
extern std::atomic<std::uint64_t> g_gate;
// Set on the thread that entered the self-test state: during the self test only that thread's calls are
// the test's own, so a call from any other thread is refused as busy even when nobody is inside the gate.
// Initial-exec where the executable format has it: the module is linked into programs, so the flag is read
// at a fixed offset from the thread pointer, without a call.
#if defined(__ELF__)
#define TAMR_TLS_INITIAL_EXEC [[gnu::tls_model("initial-exec")]]
#else
#define TAMR_TLS_INITIAL_EXEC
#endif
extern constinit thread_local bool t_selfTestThread TAMR_TLS_INITIAL_EXEC;

struct TestSlot {
    std::atomic<TamrTestFunction> function{nullptr};
    std::atomic<std::uint32_t> flags{0};
};
extern TestSlot g_tests[TAMR_SLOT_COUNT];

inline constexpr std::uint64_t kOneCall = 0x100; // one call inside, in the word

constexpr std::uint32_t stateOf(std::uint64_t g) {
    return static_cast<std::uint32_t>(g & 0xFF);
}
constexpr std::uint32_t countOf(std::uint64_t g) {
    return static_cast<std::uint32_t>(g >> 8);
}
constexpr std::uint64_t packGate(std::uint32_t state, std::uint32_t count) {
    return static_cast<std::uint64_t>(count) * kOneCall | (state & 0xFF);
}

// The word in the test state with nobody inside, and with the test's own call inside. The test's own calls
// store these two constants: no call's store depends on the previous call's, so the million one-byte
// additions of the hash tests do not queue up behind each other on the word.
inline constexpr std::uint64_t kTestIdle = packGate(TAMR_STATE_SELF_TEST, 0);
inline constexpr std::uint64_t kTestInside = packGate(TAMR_STATE_SELF_TEST, 1);

// How a call got through the gate, and so how it leaves.
enum class Entry : std::uint8_t {
    Refused,
    Shared,  // operational: the count is shared by every thread and changed atomically
    TestOwn, // the self test's own call: in the test state nobody else may change the word (every other
             // call is refused without writing it), so the test's thread changes it with plain stores
};

// The gate's decision for a word read as `cur`. Out of line: the refusals, and retries after losing a
// race with another thread.
Entry enterSlow(std::uint64_t cur, std::uint32_t* refusal);

// The gate's way in without a call: Shared or TestOwn when the call gets straight in; Refused when the
// caller must go the full way (enterGate, ServiceScope), with nothing changed.
inline Entry tryEnterGate() {
    std::uint64_t cur = g_gate.load(std::memory_order_acquire);
    if (cur == kTestIdle && t_selfTestThread) {
        g_gate.store(kTestInside, std::memory_order_relaxed);
        return Entry::TestOwn;
    }
    if (stateOf(cur) == TAMR_STATE_OPERATIONAL &&
        g_gate.compare_exchange_strong(cur, cur + kOneCall, std::memory_order_acq_rel, std::memory_order_acquire))
        return Entry::Shared;
    return Entry::Refused;
}

// The gate: Shared or TestOwn, or Refused with the reason in *refusal.
inline Entry enterGate(std::uint32_t* refusal) {
    const Entry entry = tryEnterGate();
    return entry != Entry::Refused ? entry : enterSlow(g_gate.load(std::memory_order_acquire), refusal);
}

inline void leaveGate(Entry entry) {
    if (entry == Entry::Shared)
        g_gate.fetch_sub(kOneCall, std::memory_order_acq_rel);
    else if (entry == Entry::TestOwn)
        g_gate.store(kTestIdle, std::memory_order_relaxed);
}

// The reason a slot whose test has neither passed nor is running may not be used.
std::uint32_t slotRefusal(std::uint32_t flags);

// 0 when the slot's test is running or has passed (one load), else the reason it may not be used.
inline std::uint32_t slotStatus(std::uint32_t slot) {
    const std::uint32_t flags = g_tests[slot].flags.load(std::memory_order_acquire);
    if (flags & (TAMR_TEST_RUNNING | TAMR_TEST_PASSED))
        return TAMR_ERROR_NONE;
    return slotRefusal(flags);
}

// A service call's entry: the gate for the length of the scope, then the test status of the algorithm's
// slot (none for TAMR_SLOT_COUNT). result() is the first refusal, or TAMR_ERROR_NONE. The whole check
// reads the module's word once and the slot's flags once; only an operational call writes the word
// atomically.
class ServiceScope {
public:
    explicit ServiceScope(std::uint32_t slot) : m_entry(enterGate(&m_rc)) {
        if (m_entry != Entry::Refused)
            m_rc = slot < TAMR_SLOT_COUNT ? slotStatus(slot) : TAMR_ERROR_NONE;
    }
    ~ServiceScope() { leaveGate(m_entry); }
    ServiceScope(const ServiceScope&) = delete;
    ServiceScope& operator=(const ServiceScope&) = delete;
    std::uint32_t result() const { return m_rc; }

private:
    std::uint32_t m_rc = TAMR_ERROR_NONE;
    Entry m_entry;
};

// The status of the first of two slots whose test has not passed (nor is running), else 0.
inline std::uint32_t slotsReady(std::uint32_t first, std::uint32_t second) {
    const std::uint32_t rc = slotStatus(first);
    return rc != TAMR_ERROR_NONE ? rc : slotStatus(second);
}

// The size protocol of the setup calls: unless the record is given and its capacity (*size) suffices,
// the needed size is written back with TAMR_ERROR_BUFFER_TOO_SMALL.
inline std::uint32_t checkCapacity(const void* record, std::uint32_t* size, std::uint32_t need) {
    if (record != nullptr && *size >= need)
        return TAMR_ERROR_NONE;
    *size = need;
    return TAMR_ERROR_BUFFER_TOO_SMALL;
}

// ---- AES (tamr_aes.cpp) ----
void TamrAesExpandKey(const std::uint8_t* key, std::uint32_t nk, std::uint8_t* schedule);
void TamrAesConvertKey(std::uint8_t* schedule, std::uint32_t nr);
void TamrAesEncryptBlock(const std::uint8_t* schedule, std::uint32_t nr, const std::uint8_t* in,
                         std::uint8_t* out);
void TamrAesDecryptBlock(const std::uint8_t* schedule, std::uint32_t nr, const std::uint8_t* in,
                         std::uint8_t* out);
std::uint32_t AeswrapEncrypt(void* aesRecord, const std::uint8_t* in, std::uint8_t* out);
std::uint32_t AeswrapDecrypt(void* aesRecord, const std::uint8_t* in, std::uint8_t* out);
std::uint32_t EcbEncrypt(void* mode, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* in,
                         std::uint8_t* out, std::uint32_t length);
std::uint32_t EcbDecrypt(void* mode, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* in,
                         std::uint8_t* out, std::uint32_t length);
std::uint32_t CbcEncrypt(void* mode, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* in,
                         std::uint8_t* out, std::uint32_t length);
std::uint32_t CbcDecrypt(void* mode, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* in,
                         std::uint8_t* out, std::uint32_t length);
// The engine in use; chosen from the processor's features on first use.
const AesEngine& currentAesEngine();
void selectBestAesEngine();

// ---- Hashes (tamr_sha.cpp) ----
// Chooses the compression engine from the processor's features unless one is chosen already.
void selectBestShaEngine();
void TamrSha1Transform(std::uint32_t chain[5], const std::uint8_t block[64]);
void TamrSha256Transform(std::uint32_t chain[8], const std::uint8_t block[64]);
void TamrSha1SetHashInitialValue(void* record);
void TamrSha256SetHashInitialValue(void* record);
void Sha1Refresh(void* record);
void Sha256Refresh(void* record);
void Sha1AddMessage(void* record, const std::uint8_t* data, std::size_t length);
void Sha256AddMessage(void* record, const std::uint8_t* data, std::size_t length);
void Sha1OutputHash(void* record, std::uint8_t* out);
void Sha256OutputHash(void* record, std::uint8_t* out);
inline constexpr std::uint32_t kSha1Initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// ---- RNG (tamr_rng.cpp) ----
// a += b over `words` words, most significant word first; the carry out of the top word is dropped.
void LargeAdd(std::uint32_t* a, const std::uint32_t* b, std::uint32_t words);

// ---- Self tests (tamr_selftest.cpp; the hash tests in tamr_sha.cpp) ----
// A self test's failure code: the failing vector in the high 16 bits, the error in the low 16.
constexpr std::uint32_t testFailure(std::uint32_t vector, std::uint32_t error) {
    return (vector << 16) | error;
}
std::uint32_t AesTest(void* work, std::uint32_t size);
std::uint32_t AesEcbTest(void* work, std::uint32_t size);
std::uint32_t AesCbcTest(void* work, std::uint32_t size);
std::uint32_t Sha1Test(void* work, std::uint32_t size);
std::uint32_t Sha256Test(void* work, std::uint32_t size);
std::uint32_t Sha1HmacTest(void* work, std::uint32_t size);
std::uint32_t RngTest(void* work, std::uint32_t size);

} // namespace tamr
