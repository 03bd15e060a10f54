// Key generation: the order of the entropy sources (through a fake at the platform seam), the last
// resort's arithmetic, how getFEK draws from the generator, and the real Linux sources.
#include <gtest/gtest.h>
#include "crypto/file_cipher.h"
#include "crypto/keygen.h"
#include "platform/system_info.h"
#include "tamr/tamr.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ferry::platform::IEntropySource;
using Result = IEntropySource::Result;

// Fake platform entropy: each source can be set to succeed or fail, counts its calls and fills
// with one fixed byte, while the clock and identifiers are fixed so that the last resort's output
// can be computed.
class FakeEntropy final : public IEntropySource {
public:
    Result system = Result::Ok, device = Result::Ok;
    std::uint8_t systemByte = 0x51, deviceByte = 0xD7;
    // Only tickCount is counted among the clock inputs, so clockCalls > 0 shows that the last
    // resort ran.
    int systemCalls = 0, deviceCalls = 0, clockCalls = 0;
    std::uint32_t tick = 1000, thread = 77, process = 4242;
    ferry::platform::LocalTime time{2024, 2, 3, 14, 9, 30, 15, 250};

    Result systemRandom(std::span<std::uint8_t> out) override {
        ++systemCalls;
        if (system == Result::Ok)
            std::fill(out.begin(), out.end(), systemByte);
        return system;
    }
    Result deviceRandom(std::span<std::uint8_t> out) override {
        ++deviceCalls;
        if (device == Result::Ok)
            std::fill(out.begin(), out.end(), deviceByte);
        return device;
    }
    std::uint32_t tickCount() override {
        ++clockCalls;
        return tick;
    }
    std::uint32_t threadId() override { return thread; }
    std::uint32_t processId() override { return process; }
    ferry::platform::LocalTime localTime() override { return time; }
};

// Reads 8 bytes as a little-endian 64-bit number.
std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

class KeyGen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(setupTAMR(), S_OK); }
};

TEST_F(KeyGen, EntropyComesFromTheFirstSourceThatWorks) {
    struct Case {
        Result system, device;
        int deviceCalls;
        bool lastResort;
        std::uint8_t fill; // 0 = from the clock source
    } cases[] = {
        {Result::Ok, Result::Ok, 0, false, 0x51},          {Result::Unavailable, Result::Ok, 1, false, 0xD7},
        {Result::Failed, Result::Ok, 1, false, 0xD7},      {Result::Failed, Result::Unavailable, 1, true, 0},
        {Result::Unavailable, Result::Failed, 1, true, 0},
    };
    // The system source is tried once, first; the device source only after it fails; the
    // clock-based last resort only when both fail; each path still returns S_OK.
    for (const Case& c : cases) {
        FakeEntropy fake;
        fake.system = c.system;
        fake.device = c.device;
        std::array<std::uint8_t, 64> seed{};
        EXPECT_EQ(GetEntropyFromCAPI(seed, fake), S_OK);
        EXPECT_EQ(fake.systemCalls, 1);
        EXPECT_EQ(fake.deviceCalls, c.deviceCalls);
        EXPECT_EQ(fake.clockCalls > 0, c.lastResort);
        if (!c.lastResort) {
            std::array<std::uint8_t, 64> expected{};
            expected.fill(c.fill);
            EXPECT_EQ(seed, expected);
        }
    }
}

TEST_F(KeyGen, SourceResultCodes) {
    FakeEntropy fake;
    std::uint8_t buf[8];
    struct Case {
        Result result;
        int system, device;
    } cases[] = {{Result::Ok, 0, 0}, {Result::Unavailable, -2, -1}, {Result::Failed, -3, -2}};
    for (const Case& c : cases) {
        fake.system = fake.device = c.result;
        // Unavailable and Failed map to different negative codes, and the two sources number them
        // differently: -2 and -3 for the system, -1 and -2 for the device.
        EXPECT_EQ(get_entropy_from_CAPI(buf, 8, fake), c.system);
        EXPECT_EQ(RTLGenRandom(buf, 8, fake), c.device);
    }
    for (auto* source : {get_entropy_from_CAPI, RTLGenRandom, OurRandom}) {
        // A null buffer or a zero length gives -1 from all three sources.
        EXPECT_EQ(source(nullptr, 8, fake), -1);
        EXPECT_EQ(source(buf, 0, fake), -1);
    }
}

TEST_F(KeyGen, LastResortAccumulatesClockAndIdentifiers) {
    // Each 8-byte piece is tick + accumulator + tick + thread + process + date word + time word, and the
    // accumulator becomes that piece: consecutive pieces differ by everything but the accumulator.
    FakeEntropy fake;
    const auto& t = fake.time;
    const std::uint64_t dateWord =
        t.year | std::uint64_t{t.month} << 16 | std::uint64_t{t.dayOfWeek} << 32 | std::uint64_t{t.day} << 48;
    const std::uint64_t timeWord = t.hour | std::uint64_t{t.minute} << 16 | std::uint64_t{t.second} << 32 |
                                   std::uint64_t{t.milliseconds} << 48;
    // These sums wrap modulo 2^64, the same as the piece arithmetic does.
    const std::uint64_t step = 2ull * fake.tick + fake.thread + fake.process + dateWord + timeWord;
    Bytes out(20);
    // 20 bytes: two full 8-byte pieces plus four bytes of a third.
    ASSERT_EQ(OurRandom(out.data(), 20, fake), 0);
    const std::uint64_t p1 = le64(out.data()), p2 = le64(out.data() + 8);
    EXPECT_EQ(p2, p1 + step);
    // The short last piece is the first four bytes of the next state.
    std::uint8_t next[8];
    const std::uint64_t p3 = p2 + step;
    for (int i = 0; i < 8; ++i)
        next[i] = static_cast<std::uint8_t>(p3 >> (8 * i));
    EXPECT_TRUE(std::equal(out.begin() + 16, out.end(), next));
    // The accumulator is process-wide: the next call goes on from where this one stopped.
    std::uint64_t state = fake.tick;
    // Given the tick as its state, the helper must return one step past the third piece, carrying
    // on the shared accumulator.
    OurRandomHelper(state, fake);
    EXPECT_EQ(state, p3 + step);
}

TEST_F(KeyGen, KeysAreTheGeneratorOutputsChainedThroughAdditionalInput) {
    FakeEntropy fake; // a fixed seed of 64 bytes 0x51
    const Bytes seed(64, fake.systemByte);
    std::uint32_t size = 0;
    // A null buffer only asks for the size of the generator's state.
    ASSERT_EQ(TamrRngSetup(seed.data(), 64, nullptr, &size), TAMR_ERROR_BUFFER_TOO_SMALL);
    Bytes rng(size);
    ASSERT_EQ(TamrRngSetup(seed.data(), 64, rng.data(), &size), TAMR_ERROR_NONE);
    Bytes x1(20), x2(20);
    const Bytes zero(20, 0);
    // The first output uses 20 zero bytes as additional input; the second uses the first output.
    ASSERT_EQ(TamrRngOut(rng.data(), zero.data(), 20, x1.data(), 20), TAMR_ERROR_NONE);
    ASSERT_EQ(TamrRngOut(rng.data(), x1.data(), 20, x2.data(), 20), TAMR_ERROR_NONE);
    TamrRelease(rng.data());

    struct Case {
        int type;
        HRESULT hr;
        std::size_t written;
    } cases[] = {{FEK_TYPE_128, S_OK, 16}, {FEK_TYPE_256, S_OK, 32}, {3, E_FAIL, 0}, {0, E_FAIL, 0}};
    // The generator's output stream: x1, then x2.
    Bytes stream(40);
    std::copy(x1.begin(), x1.end(), stream.begin());
    std::copy(x2.begin(), x2.end(), stream.begin() + 20);
    // Each call gets a fresh 0xEE buffer: a 128-bit key must be x1's first 16 bytes, a 256-bit key
    // x1 plus x2's first 12, and the unknown types 3 and 0 write nothing.
    for (const Case& c : cases) {
        Bytes buf(40, 0xEE);
        EXPECT_EQ(getFEK(c.type, buf, fake), c.hr) << c.type;
        Bytes expected(40, 0xEE);
        std::copy_n(stream.begin(), c.written, expected.begin());
        EXPECT_EQ(buf, expected) << "type " << c.type;
    }
    // Same entropy, same key: every call starts a generator of its own.
    ferry::SecureBuffer a, b;
    ASSERT_EQ(getFEK(FEK_TYPE_256, a, fake), S_OK);
    ASSERT_EQ(getFEK(FEK_TYPE_256, b, fake), S_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 32u);
    Bytes tooSmall(31);
    // 31 bytes is one short of a 256-bit key, so the call fails.
    EXPECT_EQ(getFEK(FEK_TYPE_256, tooSmall, fake), E_FAIL);
}

TEST_F(KeyGen, RealSourcesGiveFreshKeys) {
    ferry::SecureBuffer a, b;
    // Without a fake the real platform sources are used, so two keys must differ.
    ASSERT_EQ(getFEK(FEK_TYPE_256, a), S_OK);
    ASSERT_EQ(getFEK(FEK_TYPE_256, b), S_OK);
    EXPECT_NE(a, b);

    auto& os = ferry::platform::systemEntropy();
    Bytes r1(64), r2(64);
    EXPECT_EQ(os.systemRandom(r1), Result::Ok);
    EXPECT_EQ(os.deviceRandom(r2), Result::Ok);
    EXPECT_NE(r1, r2);
    EXPECT_NE(r1, Bytes(64, 0));
    // The source's identifiers must agree with the platform's own process and thread queries.
    EXPECT_EQ(os.processId(), static_cast<std::uint32_t>(ferry::platform::currentProcessId()));
    EXPECT_EQ(os.threadId(), ferry::platform::systemInfo().threadId());
    const auto t1 = os.tickCount();
    const auto now = os.localTime();
    // A later tick read must not be below the earlier one.
    EXPECT_GE(os.tickCount(), t1);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12 && now.dayOfWeek <= 6 && now.milliseconds < 1000);
}

TEST_F(KeyGen, GeneratorOutOfServiceFailsTheKey) {
    FakeEntropy fake;
    // With the module in error the generator cannot start, so no key comes back; recovery takes
    // power-on followed by start-up.
    TamrSetState(TAMR_STATE_ERROR);
    Bytes buf(32);
    EXPECT_EQ(getFEK(FEK_TYPE_256, buf, fake), E_FAIL);
    TamrSetState(TAMR_STATE_POWER_ON);
    ASSERT_EQ(setupTAMR(), S_OK);
    EXPECT_EQ(getFEK(FEK_TYPE_256, buf, fake), S_OK);
}

} // namespace
