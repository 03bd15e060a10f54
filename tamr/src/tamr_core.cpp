// The module's frame: process-wide state, the gate, the self-test table and driver, record release.
#include <atomic>

#include "tamr_internal.h"

namespace tamr {

// Packs the module state together with the count of calls currently inside; stateOf and countOf
// read the two fields, and packGate builds them.
constinit std::atomic<std::uint64_t> g_gate{0};
// Set only by the thread that moved the gate into self test, so only that thread's calls get in
// during the test.
constinit thread_local bool t_selfTestThread TAMR_TLS_INITIAL_EXEC = false;
constinit TestSlot g_tests[TAMR_SLOT_COUNT];

// Takes the gate value cur already read. Returns Shared after counting one more call, TestOwn for
// the self-test thread's entry, or Refused with the reason in *refusal.
Entry enterSlow(std::uint64_t cur, std::uint32_t* refusal) {
    for (;;) {
        const std::uint32_t state = stateOf(cur);
        if (state == TAMR_STATE_OPERATIONAL) {
            // On failure cur is reloaded and the loop checks the state again, so a state change
            // during the retry is seen.
            if (g_gate.compare_exchange_weak(cur, cur + kOneCall, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                return Entry::Shared;
            continue;
        }
        // Self test: only the test's own (outermost) call.
        if (cur == kTestIdle && t_selfTestThread) {
            // After this the gate no longer equals kTestIdle, so further entries fall through to
            // refusal until the gate is changed again.
            g_gate.store(kTestInside, std::memory_order_relaxed);
            return Entry::TestOwn;
        }
        *refusal = state == TAMR_STATE_SELF_TEST ? TAMR_ERROR_BUSY : TAMR_ERROR_NOT_OPERATIONAL;
        return Entry::Refused;
    }
}

// Checks run in order: a slot whose test is running or has passed refuses nothing, then not
// registered, then registered but untested, and otherwise failed.
std::uint32_t slotRefusal(std::uint32_t flags) {
    if (flags & (TAMR_TEST_RUNNING | TAMR_TEST_PASSED))
        return TAMR_ERROR_NONE;
    if (!(flags & TAMR_TEST_REGISTERED))
        return TAMR_ERROR_TEST_NOT_REGISTERED;
    if (!(flags & TAMR_TEST_TESTED))
        return TAMR_ERROR_NOT_TESTED;
    return TAMR_ERROR_TEST_FAILED;
}

} // namespace tamr

using namespace tamr;

namespace {

// Replaces the state, keeping the entry count.
void storeState(std::uint32_t state) {
    // Retries until no concurrent enter or leave changed the count between the read and the
    // exchange.
    std::uint64_t cur = g_gate.load(std::memory_order_acquire);
    while (!g_gate.compare_exchange_weak(cur, packGate(state, countOf(cur)), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    }
}

// Largest size a record of each kind can have; release never zeroes past it whatever the size word says.
std::uint32_t maxRecordSize(std::uint32_t kind) {
    switch (kind) {
    case TAMR_KIND_AES:
        // 240 bytes is the largest schedule TamrAesExpandKey writes (nk = 8, 60 words), and the
        // factor makes room for two of them.
        return TAMR_AES_RECORD_FIXED_SIZE + 2 * 240;
    case TAMR_KIND_ECB:
    case TAMR_KIND_CBC:
        return TAMR_MODE_RECORD_SIZE;
    case TAMR_KIND_SHA1:
        return TAMR_SHA1_RECORD_SIZE;
    case TAMR_KIND_SHA2:
        return TAMR_SHA256_RECORD_SIZE;
    case TAMR_KIND_HMAC:
        return TAMR_HMAC_SHA1_RECORD_SIZE; // HMAC runs over SHA-1 only
    case TAMR_KIND_RNG:
        return TAMR_RNG_RECORD_SIZE;
    // An unknown kind gives 0, which TamrRelease reports as a bad context.
    default:
        return 0;
    }
}

} // namespace

std::uint32_t TamrGetState() {
    return stateOf(g_gate.load(std::memory_order_acquire));
}

// Takes any value without checking it or the count, and always reports success.
std::uint32_t TamrSetState(std::uint32_t state) {
    storeState(state);
    return TAMR_ERROR_NONE;
}

std::uint32_t TamrGetEntryCount() {
    return countOf(g_gate.load(std::memory_order_acquire));
}

// Both Shared and TestOwn entries count as success.
std::uint32_t TamrEnter() {
    std::uint32_t refusal = TAMR_ERROR_NONE;
    return enterGate(&refusal) == Entry::Refused ? refusal : TAMR_ERROR_NONE;
}

std::uint32_t TamrLeave() {
    std::uint64_t cur = g_gate.load(std::memory_order_acquire);
    // A leave without an enter changes nothing (the count never borrows from the state).
    while (countOf(cur) != 0) {
        // Takes one call off the count; if another thread changed the gate first, cur is reloaded
        // and the count is checked again.
        if (g_gate.compare_exchange_weak(cur, cur - kOneCall, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            break;
    }
    return TAMR_ERROR_NONE;
}

std::uint32_t TamrEnterTestState() {
    std::uint64_t cur = g_gate.load(std::memory_order_acquire);
    for (;;) {
        const std::uint32_t state = stateOf(cur);
        // The error state is final here, so a module whose self test failed cannot be tested
        // again.
        if (state == TAMR_STATE_ERROR)
            return TAMR_ERROR_TEST_FAILED;
        // A test starts only when no call is inside and no other test is running.
        if (state == TAMR_STATE_SELF_TEST || countOf(cur) != 0)
            return TAMR_ERROR_BUSY;
        if (g_gate.compare_exchange_weak(cur, packGate(TAMR_STATE_SELF_TEST, 0), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            // Set only after the exchange succeeds, so a thread that lost the race never gets a
            // test thread's rights.
            t_selfTestThread = true;
            return TAMR_ERROR_NONE;
        }
    }
}

std::uint32_t TamrLeaveTestState(int passed) {
    // Cleared before the new state is published. A nonzero passed gives the operational state,
    // zero gives the error state.
    t_selfTestThread = false;
    storeState(passed ? TAMR_STATE_OPERATIONAL : TAMR_STATE_ERROR);
    return TAMR_ERROR_NONE;
}

std::uint32_t TamrRegisterTestFunction(std::uint32_t slot, TamrTestFunction test) {
    if (slot >= TAMR_SLOT_COUNT)
        return TAMR_ERROR_BAD_TEST_SLOT;
    if (test == nullptr)
        return TAMR_ERROR_NO_FUNCTION;
    // The function is stored before the flags, both with release order. Anyone who sees REGISTERED
    // with an acquire load therefore also sees the function.
    g_tests[slot].function.store(test, std::memory_order_release);
    // Registering again resets the slot to registered only, dropping any earlier tested or passed
    // status.
    g_tests[slot].flags.store(TAMR_TEST_REGISTERED, std::memory_order_release);
    return TAMR_ERROR_NONE;
}

std::uint32_t TamrGetTestStatus(std::uint32_t slot) {
    if (slot >= TAMR_SLOT_COUNT)
        return TAMR_ERROR_BAD_TEST_SLOT;
    return slotStatus(slot);
}

std::uint32_t TamrInit() {
    struct Registration {
        std::uint32_t slot;
        TamrTestFunction test;
        std::uint32_t failureTag;
    };
    // Registration order. Each failure tag is ORed into the code of a failed registration, so for
    // example a bad SHA-256 slot returns its error | 0x70000000. Tags belong to entries, not to
    // positions in the list.
    static constexpr Registration kOrder[] = {
        {TAMR_SLOT_AES, tamr::AesTest, 0x10000000},
        {TAMR_SLOT_AES_ECB, tamr::AesEcbTest, 0x20000000},
        {TAMR_SLOT_AES_CBC, tamr::AesCbcTest, 0x30000000},
        {TAMR_SLOT_SHA1, tamr::Sha1Test, 0x40000000},
        {TAMR_SLOT_SHA256, tamr::Sha256Test, 0x70000000},
        {TAMR_SLOT_SHA1_HMAC, tamr::Sha1HmacTest, 0x50000000},
        {TAMR_SLOT_RNG, tamr::RngTest, 0x60000000},
    };
    // The engines are chosen before any test is registered or run.
    tamr::selectBestAesEngine();
    tamr::selectBestShaEngine();
    for (const Registration& r : kOrder) {
        const std::uint32_t rc = TamrRegisterTestFunction(r.slot, r.test);
        if (rc != TAMR_ERROR_NONE)
            return rc | r.failureTag;
    }
    return TAMR_ERROR_NONE;
}

// Runs every registered slot in slot order and passes the same work buffer to each test. Returns
// the first failing code, or the not-registered error when no slot is registered.
std::uint32_t TamrTest(void* workBuffer, std::uint32_t workSize) {
    const std::uint32_t entered = TamrEnterTestState();
    if (entered != TAMR_ERROR_NONE)
        return entered;

    bool anyRegistered = false;
    std::uint32_t result = TAMR_ERROR_NONE;
    for (TestSlot& slot : g_tests) {
        if (!(slot.flags.load(std::memory_order_acquire) & TAMR_TEST_REGISTERED))
            continue;
        anyRegistered = true;
        // RUNNING lets slotRefusal admit the calls the test itself makes to its algorithm.
        slot.flags.store(TAMR_TEST_REGISTERED | TAMR_TEST_RUNNING, std::memory_order_release);
        result = slot.function.load(std::memory_order_acquire)(workBuffer, workSize);
        // TESTED without PASSED is what slotRefusal reports as a failure.
        slot.flags.store(TAMR_TEST_REGISTERED | TAMR_TEST_TESTED, std::memory_order_release);
        // The first failure stops the run: later slots keep whatever flags they already had, and
        // the module goes to the error state.
        if (result != TAMR_ERROR_NONE)
            break;
        slot.flags.store(TAMR_TEST_REGISTERED | TAMR_TEST_TESTED | TAMR_TEST_PASSED,
                         std::memory_order_release);
    }
    // Nothing to test also counts as a failure, so the module ends in the error state.
    if (!anyRegistered)
        result = TAMR_ERROR_TEST_NOT_REGISTERED;
    TamrLeaveTestState(result == TAMR_ERROR_NONE);
    return result;
}

// Zeroes the record rather than freeing it. The kind word must name a known kind.
std::uint32_t TamrRelease(void* record) {
    if (record == nullptr)
        return TAMR_ERROR_NULL_CONTEXT;
    const std::uint32_t limit = maxRecordSize(tamr::rd32(record, tamr::off::kind));
    if (limit == 0)
        return TAMR_ERROR_BAD_CONTEXT;
    // The stored size is clamped to the range from the header size to the kind's limit. A size of
    // 0 wipes just the header, and a SHA-1 record claiming 100000 bytes wipes only
    // TAMR_SHA1_RECORD_SIZE.
    std::uint32_t size = tamr::rd32(record, tamr::off::size);
    if (size < tamr::off::header)
        size = static_cast<std::uint32_t>(tamr::off::header);
    if (size > limit)
        size = limit;
    tamr::wipe(record, size);
    return TAMR_ERROR_NONE;
}
