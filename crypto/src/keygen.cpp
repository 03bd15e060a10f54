// RSCryptoLib: file encryption keys and IVs from the crypto module's random generator, seeded with
// platform entropy.
#include "crypto/keygen.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "crypto_trace.h"
#include "tamr/tamr.h"

using ferry::crypto::Trace;
using ferry::platform::IEntropySource;

namespace {

// Seed length shared by GetEntropyFromCAPI and TamrRngSetup.
constexpr std::size_t kSeedBytes = 64;

// The last resort's accumulator, shared by every thread of the process.
std::atomic<std::uint64_t> g_ourRandomAccumulator{0};

// Packs four 16-bit fields into 64 bits, with a in the lowest bits: (1, 2, 3, 4) gives
// 0x0004000300020001.
std::uint64_t packFields(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    return static_cast<std::uint64_t>(a) | static_cast<std::uint64_t>(b) << 16 |
           static_cast<std::uint64_t>(c) << 32 | static_cast<std::uint64_t>(d) << 48;
}

} // namespace

namespace {

// How one platform source's answers map onto its caller's codes and messages.
struct SourceCodes {
    // Logged when the buffer is null or the length is not positive; that case always returns -1.
    const wchar_t* badArguments; // code -1
    int unavailable;
    const wchar_t* unavailableMessage;
    int failed;
    const wchar_t* failedMessage;
};

// Maps the source's answer to 0 for Ok, codes.unavailable for Unavailable and codes.failed for
// anything else. Each failure is logged at the error level.
int readSource(const Trace& trace, std::uint8_t* buffer, int length, const SourceCodes& codes,
               IEntropySource::Result (IEntropySource::*read)(std::span<std::uint8_t>),
               IEntropySource& entropy) {
    if (buffer == nullptr || length <= 0) {
        trace.fail(__LINE__, codes.badArguments);
        return -1;
    }
    switch ((entropy.*read)({buffer, static_cast<std::size_t>(length)})) {
    case IEntropySource::Result::Ok:
        return 0;
    case IEntropySource::Result::Unavailable:
        trace.fail(__LINE__, codes.unavailableMessage);
        return codes.unavailable;
    default:
        trace.fail(__LINE__, codes.failedMessage);
        return codes.failed;
    }
}

} // namespace

// Returns -1 for bad arguments, -2 when the system source is unavailable and -3 when it fails.
int get_entropy_from_CAPI(std::uint8_t* buffer, int length, IEntropySource& entropy) {
    CRYPTO_TRACE(L"RSCryptoLib::get_entropy_from_CAPI");
    static constexpr SourceCodes codes{L"pbuff NULL ", -2, L"CryptAcquireContext failed ", -3,
                                       L"CryptGenRandom failed "};
    return readSource(trace, buffer, length, codes, &IEntropySource::systemRandom, entropy);
}

int RTLGenRandom(std::uint8_t* buffer, int length, IEntropySource& entropy) {
    CRYPTO_TRACE(L"RSCryptoLib::RTLGenRandom");
    // This source shares -1 between bad arguments and an unavailable device; a failed read gives
    // -2.
    static constexpr SourceCodes codes{L"Invalid parameters ", -1, L"random device not available ", -2,
                                       L"RtlGenRandom failed "};
    return readSource(trace, buffer, length, codes, &IEntropySource::deviceRandom, entropy);
}

// Adds the process-wide accumulator, tick count, thread and process ids and the packed local time
// into state. It then stores the sum back, so the next call in the process starts from it.
void OurRandomHelper(std::uint64_t& state, IEntropySource& entropy) {
    state += g_ourRandomAccumulator.load(std::memory_order_relaxed);
    state += entropy.tickCount();
    state += entropy.threadId();
    state += entropy.processId();
    const ferry::platform::LocalTime t = entropy.localTime();
    state += packFields(t.year, t.month, t.dayOfWeek, t.day);
    state += packFields(t.hour, t.minute, t.second, t.milliseconds);
    g_ourRandomAccumulator.store(state, std::memory_order_relaxed);
}

// Fills 8 bytes per round from a fresh state, least significant byte first. The last round copies
// only what is left, so length 10 takes 8 bytes and then 2. Valid arguments always return 0.
int OurRandom(std::uint8_t* buffer, int length, IEntropySource& entropy) {
    CRYPTO_TRACE(L"RSCryptoLib::OurRandom");
    if (buffer == nullptr || length <= 0) {
        CRYPTO_FAIL(L"Invalid parameters ");
        return -1;
    }
    for (int at = 0; at < length; at += 8) {
        std::uint64_t state = entropy.tickCount();
        OurRandomHelper(state, entropy);
        std::uint8_t piece[8];
        for (int i = 0; i < 8; ++i)
            piece[i] = static_cast<std::uint8_t>(state >> (8 * i));
        std::memcpy(buffer + at, piece, static_cast<std::size_t>(std::min(8, length - at)));
        ferry::secureWipe(piece, sizeof piece);
    }
    return 0;
}

// Tries the system source, then the device source, then OurRandom. It returns S_OK in every case,
// and the fixed 64-byte span always gives OurRandom valid arguments.
HRESULT GetEntropyFromCAPI(std::span<std::uint8_t, 64> buffer, IEntropySource& entropy) {
    CRYPTO_TRACE(L"RSCryptoLib::GetEntropyFromCAPI");
    if (get_entropy_from_CAPI(buffer.data(), kSeedBytes, entropy) == 0)
        return S_OK;
    if (RTLGenRandom(buffer.data(), kSeedBytes, entropy) == 0)
        return S_OK;
    OurRandom(buffer.data(), kSeedBytes, entropy);
    return S_OK;
}

HRESULT getFEK(int type, std::span<std::uint8_t> buffer, IEntropySource& entropy) {
    CRYPTO_TRACE(L"RSCryptoLib::getFEK");
    // FEK_TYPE_128 means 16 bytes and FEK_TYPE_256 means 32; only the first `wanted` bytes of a
    // larger buffer are written.
    const std::size_t wanted = type == FEK_TYPE_128 ? 16 : type == FEK_TYPE_256 ? 32 : 0;
    if (wanted == 0)
        return CRYPTO_FAIL(L"Invalid key type ");
    if (buffer.size() < wanted)
        return CRYPTO_FAIL(L"Invalid parameters ");
    try {
        // A fresh seed and a fresh generator for every call: no two calls share generator state.
        ferry::SecureBuffer seed(kSeedBytes);
        GetEntropyFromCAPI(std::span<std::uint8_t, kSeedBytes>(seed.data(), kSeedBytes), entropy);

        std::uint32_t size = 0;
        // Size protocol: a null record must answer BUFFER_TOO_SMALL with the size needed.
        if (TamrRngSetup(seed.data(), kSeedBytes, nullptr, &size) != TAMR_ERROR_BUFFER_TOO_SMALL)
            return CRYPTO_FAIL(L"TamrRngSetup failed ");
        ferry::SecureBuffer record(size);
        if (TamrRngSetup(seed.data(), kSeedBytes, record.data(), &size) != TAMR_ERROR_NONE)
            return CRYPTO_FAIL(L"TamrRngSetup failed ");

        // Each output is the additional input of the next; the first one's is 20 zero bytes.
        ferry::SecureBuffer additional(TAMR_RNG_OUTPUT_BYTES, 0);
        ferry::SecureBuffer out(TAMR_RNG_OUTPUT_BYTES);
        HRESULT hr = S_OK;
        // Takes 20-byte outputs until `wanted` is met, so a 32-byte key uses all of the first
        // output and 12 bytes of the second.
        for (std::size_t done = 0; done < wanted;) {
            if (TamrRngOut(record.data(), additional.data(), TAMR_RNG_OUTPUT_BYTES, out.data(),
                           TAMR_RNG_OUTPUT_BYTES) != TAMR_ERROR_NONE) {
                hr = CRYPTO_FAIL(L"TamrRngOut failed ");
                break;
            }
            const std::size_t n = std::min<std::size_t>(TAMR_RNG_OUTPUT_BYTES, wanted - done);
            std::memcpy(buffer.data() + done, out.data(), n);
            done += n;
            additional = out;
        }
        // Runs after both success and a TamrRngOut failure; on failure, buffer may already hold
        // part of a key.
        TamrRelease(record.data());
        return hr;
    } catch (...) {
        return trace.exception(__LINE__);
    }
}

HRESULT getFEK(int type, ferry::SecureBuffer& key, IEntropySource& entropy) {
    try {
        // Sizes key to the type's length, or empties it for an unknown type; the inner call then
        // refuses that type.
        key.assign(type == FEK_TYPE_128 ? 16 : type == FEK_TYPE_256 ? 32 : 0, 0);
    } catch (...) {
        return E_FAIL;
    }
    return getFEK(type, std::span<std::uint8_t>(key), entropy);
}
