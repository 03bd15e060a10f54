// The module's frame: states, the gate, the self-test driver and its failure codes, record release.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tamr_fixture.h"

using namespace tamrtest;

namespace {

// Every service call, with valid records made while the module was operational.
struct Services {
    Bytes key = Bytes(16, 0x11);
    AesContext cbc{key, TAMR_DIRECTION_BOTH, TAMR_KIND_CBC};
    Record sha1, sha1Outer, sha256, hmac, rng;
    Services() {
        sha1.setup(TamrSha1Setup);
        sha1Outer.setup(TamrSha1Setup);
        sha256.setup(TamrSha256Setup);
        hmac.setup([&](void* r, std::uint32_t* s) {
            return TamrHmacSetup(sha1.get(), sha1Outer.get(), key.data(), 16, r, s);
        });
        rng.setup([&](void* r, std::uint32_t* s) { return TamrRngSetup(key.data(), 16, r, s); });
    }

    // name -> call; each returns the module's code.
    std::vector<std::pair<const char*, std::function<std::uint32_t()>>> calls() {
        auto* self = this;
        return {
            {"TamrAesSetup",
             [self] {
                 std::uint32_t size = 0;
                 return TamrAesSetup(128, self->key.data(), 128, TAMR_DIRECTION_ENCRYPT, nullptr, &size);
             }},
            {"TamrEcbSetup",
             [self] {
                 std::uint32_t size = 0;
                 return TamrEcbSetup(self->cbc.aes.get(), nullptr, &size);
             }},
            {"TamrCbcSetup",
             [self] {
                 std::uint32_t size = 0;
                 return TamrCbcSetup(self->cbc.aes.get(), nullptr, &size);
             }},
            {"TamrEncrypt",
             [self] {
                 std::uint8_t iv[16] = {}, buf[32] = {};
                 return TamrEncrypt(self->cbc.cipher(), iv, 16, buf, buf, 32);
             }},
            {"TamrDecrypt",
             [self] {
                 std::uint8_t iv[16] = {}, buf[32] = {};
                 return TamrDecrypt(self->cbc.cipher(), iv, 16, buf, buf, 32);
             }},
            {"TamrCbcEncryptChunks",
             [self] {
                 std::uint8_t buf[64] = {};
                 return TamrCbcEncryptChunks(self->cbc.cipher(), 0, 32, buf, buf, 64);
             }},
            {"TamrCbcDecryptChunks",
             [self] {
                 std::uint8_t buf[64] = {};
                 return TamrCbcDecryptChunks(self->cbc.cipher(), 0, 32, buf, buf, 64);
             }},
            {"TamrSha1Setup",
             [] {
                 std::uint32_t size = 0;
                 return TamrSha1Setup(nullptr, &size);
             }},
            {"TamrSha256Setup",
             [] {
                 std::uint32_t size = 0;
                 return TamrSha256Setup(nullptr, &size);
             }},
            {"TamrHashAdd", [self] { return TamrHashAdd(self->sha256.get(), self->key.data(), 16); }},
            {"TamrHashOut",
             [self] {
                 std::uint8_t out[32];
                 return TamrHashOut(self->sha256.get(), out, 32);
             }},
            {"TamrHmacSetup",
             [self] {
                 std::uint32_t size = 0;
                 return TamrHmacSetup(self->sha1.get(), self->sha1Outer.get(), self->key.data(), 16, nullptr,
                                      &size);
             }},
            {"TamrHmacAdd", [self] { return TamrHmacAdd(self->hmac.get(), self->key.data(), 16); }},
            {"TamrHmacOut",
             [self] {
                 std::uint8_t out[20];
                 return TamrHmacOut(self->hmac.get(), out, 20);
             }},
            {"TamrRngSetup",
             [self] {
                 std::uint32_t size = 0;
                 return TamrRngSetup(self->key.data(), 16, nullptr, &size);
             }},
            {"TamrRngOut",
             [self] {
                 std::uint8_t out[20];
                 return TamrRngOut(self->rng.get(), nullptr, 0, out, 20);
             }},
        };
    }
};

// A size query answers TAMR_ERROR_BUFFER_TOO_SMALL when the call got through.
std::uint32_t normalised(std::uint32_t rc) {
    return rc == TAMR_ERROR_BUFFER_TOO_SMALL ? TAMR_ERROR_NONE : rc;
}

std::uint32_t runSelfTest(std::uint32_t workSize) {
    TamrSetState(TAMR_STATE_POWER_ON);
    EXPECT_EQ(TamrInit(), TAMR_ERROR_NONE);
    Bytes work(workSize + 1, 0x05);
    return TamrTest(work.data(), workSize);
}

class TamrModule : public ::testing::Test {
protected:
    void SetUp() override { ensureOperational(); }
    // Leave the module as every other test expects it, whatever this test did to it.
    void TearDown() override {
        TamrSetState(TAMR_STATE_POWER_ON);
        ensureOperational();
    }
};

TEST_F(TamrModule, SelfTestMakesEveryAlgorithmUsable) {
    EXPECT_EQ(runSelfTest(2048), TAMR_ERROR_NONE);
    EXPECT_EQ(TamrGetState(), TAMR_STATE_OPERATIONAL);
    for (std::uint32_t slot = 0; slot < TAMR_SLOT_COUNT; ++slot)
        EXPECT_EQ(TamrGetTestStatus(slot), TAMR_ERROR_NONE) << "slot " << slot;
    EXPECT_EQ(TamrGetEntryCount(), 0u);
}

TEST_F(TamrModule, EveryServiceRefusesOutsideTheOperationalState) {
    Services s;
    for (const std::uint32_t state : {TAMR_STATE_POWER_ON, TAMR_STATE_ERROR}) {
        TamrSetState(state);
        for (auto& [name, call] : s.calls())
            EXPECT_EQ(call(), TAMR_ERROR_NOT_OPERATIONAL) << name << " in state " << state;
        // The IV generator needs no self test.
        std::uint8_t iv[16];
        EXPECT_EQ(TamrMakeIv32(1, iv, 16), TAMR_ERROR_NONE);
    }
    // From the error state there is no way back through the self test.
    Bytes work(2048, 0x05);
    EXPECT_EQ(TamrTest(work.data(), 2048), TAMR_ERROR_TEST_FAILED);
    EXPECT_EQ(TamrGetState(), TAMR_STATE_ERROR);

    TamrSetState(TAMR_STATE_OPERATIONAL);
    for (auto& [name, call] : s.calls())
        EXPECT_EQ(normalised(call()), TAMR_ERROR_NONE) << name;
    EXPECT_EQ(TamrGetEntryCount(), 0u);
}

TEST_F(TamrModule, FailedSelfTestNamesTheVectorAndStopsTheModule) {
    Services s; // records made while the module works
    auto everyServiceRefuses = [&](const char* after) {
        for (auto& [name, call] : s.calls())
            EXPECT_EQ(call(), TAMR_ERROR_NOT_OPERATIONAL) << name << " after " << after;
        EXPECT_EQ(TamrGetEntryCount(), 0u);
    };
    // A work buffer too small for a test's records fails that test's first vector that needs more.
    struct Case {
        std::uint32_t workSize;
        std::uint32_t expected;
    } cases[] = {
        {0, 0x10010005},   // AES-128 record (216 bytes) does not fit
        {250, 0x10030005}, // AES-192 fits (248), AES-256 (280) does not
        {303, 0x20030005}, // ECB over AES-256 needs 280 + 24
        {400, 0x50400005}, // HMAC needs two SHA-1 records and its own 280 bytes; first sample key 64 bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runSelfTest(c.workSize), c.expected) << "work size " << c.workSize;
        EXPECT_EQ(TamrGetState(), TAMR_STATE_ERROR);
        std::uint8_t in[16] = {}, out[16];
        std::uint32_t size = 0;
        EXPECT_EQ(TamrAesSetup(128, in, 128, TAMR_DIRECTION_ENCRYPT, nullptr, &size),
                  TAMR_ERROR_NOT_OPERATIONAL);
        EXPECT_EQ(TamrRngOut(out, nullptr, 0, out, 20), TAMR_ERROR_BAD_CONTEXT); // argument checks come first
        everyServiceRefuses("a work buffer too small");
    }

    // A test function that reports a failure: its code comes back, later slots never ran.
    TamrSetState(TAMR_STATE_POWER_ON);
    ASSERT_EQ(TamrInit(), TAMR_ERROR_NONE);
    ASSERT_EQ(TamrRegisterTestFunction(TAMR_SLOT_RNG,
                                       [](void*, std::uint32_t) -> std::uint32_t { return 0x60000080; }),
              TAMR_ERROR_NONE);
    Bytes work(2048, 0x05);
    EXPECT_EQ(TamrTest(work.data(), 2048), 0x60000080u);
    EXPECT_EQ(TamrGetState(), TAMR_STATE_ERROR);
    EXPECT_EQ(TamrGetTestStatus(TAMR_SLOT_SHA1), TAMR_ERROR_NONE);
    EXPECT_EQ(TamrGetTestStatus(TAMR_SLOT_RNG), TAMR_ERROR_TEST_FAILED);
    EXPECT_EQ(TamrGetTestStatus(TAMR_SLOT_SHA256), TAMR_ERROR_NOT_TESTED);
    everyServiceRefuses("a failed known answer");
    // The hashes passed their own tests, yet the module as a whole stays stopped.
    EXPECT_EQ(TamrTest(work.data(), 2048), TAMR_ERROR_TEST_FAILED);
    everyServiceRefuses("a self test tried again");
}

TEST_F(TamrModule, TestSlotsAreBounded) {
    EXPECT_EQ(TamrRegisterTestFunction(7, [](void*, std::uint32_t) -> std::uint32_t { return 0; }),
              TAMR_ERROR_BAD_TEST_SLOT);
    EXPECT_EQ(TamrGetTestStatus(7), TAMR_ERROR_BAD_TEST_SLOT);
    EXPECT_EQ(TamrRegisterTestFunction(TAMR_SLOT_AES, nullptr), TAMR_ERROR_NO_FUNCTION);
}

TEST_F(TamrModule, GateKeepsSelfTestAndServiceCallsApart) {
    // No self test while a call is inside.
    ASSERT_EQ(TamrEnter(), TAMR_ERROR_NONE);
    EXPECT_EQ(TamrGetEntryCount(), 1u);
    Bytes work(2048, 0x05);
    EXPECT_EQ(TamrTest(work.data(), 2048), TAMR_ERROR_BUSY);
    EXPECT_EQ(TamrEnterTestState(), TAMR_ERROR_BUSY);
    TamrLeave();
    EXPECT_EQ(TamrGetEntryCount(), 0u);
    TamrLeave(); // unbalanced: changes nothing
    EXPECT_EQ(TamrGetState(), TAMR_STATE_OPERATIONAL);
    EXPECT_EQ(TamrGetEntryCount(), 0u);

    // In the test state only the test's own outermost call gets in.
    ASSERT_EQ(TamrEnterTestState(), TAMR_ERROR_NONE);
    EXPECT_EQ(TamrEnterTestState(), TAMR_ERROR_BUSY);
    std::uint32_t otherThread = 0;
    std::thread([&] { otherThread = TamrEnter(); }).join();
    EXPECT_EQ(otherThread, TAMR_ERROR_BUSY);
    EXPECT_EQ(TamrEnter(), TAMR_ERROR_NONE);
    EXPECT_EQ(TamrEnter(), TAMR_ERROR_BUSY);
    TamrLeave();
    TamrLeaveTestState(1);
    EXPECT_EQ(TamrGetState(), TAMR_STATE_OPERATIONAL);
}

TEST_F(TamrModule, ConcurrentServicesAndSelfTestsNeverBreakTheModule) {
    // Workers hash a known message while the main thread keeps re-running the self test. Every call
    // either works or is refused as busy; the self test is never disturbed into failing.
    const Bytes message = hex("616263");
    const Bytes expected = hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, done{0};
    auto worker = [&] {
        Record sha;
        while (sha.setup(TamrSha256Setup) != TAMR_ERROR_NONE)
            if (stop)
                return;
        while (!stop) {
            std::uint8_t out[32];
            std::uint32_t rc = TamrHashAdd(sha.get(), message.data(), 3);
            if (rc == TAMR_ERROR_BUSY)
                continue;
            if (rc != TAMR_ERROR_NONE) {
                ++wrong;
                continue;
            }
            do
                rc = TamrHashOut(sha.get(), out, 32);
            while (rc == TAMR_ERROR_BUSY);
            if (rc != TAMR_ERROR_NONE || Bytes(out, out + 32) != expected)
                ++wrong;
            else
                ++done;
        }
    };
    std::thread a(worker), b(worker);
    Bytes work(2048, 0x05);
    for (int i = 0; i < 3; ++i) {
        // Start each self test while the workers are busy hashing.
        const int before = done.load();
        while (done.load() < before + 20 && wrong.load() == 0)
            std::this_thread::yield();
        const std::uint32_t rc = TamrTest(work.data(), 2048);
        EXPECT_TRUE(rc == TAMR_ERROR_NONE || rc == TAMR_ERROR_BUSY) << std::hex << rc;
        EXPECT_NE(TamrGetState(), TAMR_STATE_ERROR);
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(done.load(), 0);
    EXPECT_EQ(TamrGetState(), TAMR_STATE_OPERATIONAL);
    EXPECT_EQ(TamrGetEntryCount(), 0u);
}

TEST_F(TamrModule, ReleaseZeroesTheWholeRecord) {
    const Bytes key = randomBytes(32);
    std::uint32_t size = 0;
    ASSERT_EQ(TamrAesSetup(128, key.data(), 256, TAMR_DIRECTION_BOTH, nullptr, &size),
              TAMR_ERROR_BUFFER_TOO_SMALL);
    Bytes mem(size + 8, 0xEE);
    ASSERT_EQ(TamrAesSetup(128, key.data(), 256, TAMR_DIRECTION_BOTH, mem.data(), &size), TAMR_ERROR_NONE);
    EXPECT_EQ(TamrRelease(mem.data()), TAMR_ERROR_NONE);
    EXPECT_EQ(Bytes(mem.begin(), mem.begin() + size), Bytes(size, 0));
    EXPECT_EQ(Bytes(mem.begin() + size, mem.end()), Bytes(8, 0xEE)); // nothing past the record

    EXPECT_EQ(TamrRelease(nullptr), TAMR_ERROR_NULL_CONTEXT);
    EXPECT_EQ(TamrRelease(mem.data()), TAMR_ERROR_BAD_CONTEXT); // a released record has no kind any more
}

} // namespace
