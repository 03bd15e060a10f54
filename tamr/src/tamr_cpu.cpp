// Processor features for the choice of AES and SHA engines: CPUID for the instructions, XGETBV for the
// operating system's saving of the wide registers.
#include <atomic>

#include "tamr_aes_engine.h"
#include "tamr_sha_engine.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tamr {
namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr std::uint32_t kDetected = 0x80000000u;
constexpr std::uint32_t kAesNi = 0x1;
constexpr std::uint32_t kVaes512 = 0x2;
constexpr std::uint32_t kShaNi = 0x4;

// Detected once; a race only repeats the same detection.
constinit std::atomic<std::uint32_t> g_features{0};

std::uint64_t readXcr0() {
    std::uint32_t lo = 0, hi = 0;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

std::uint32_t detect() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    const bool ssse3 = (c >> 9) & 1;
    const bool sse41 = (c >> 19) & 1;
    const bool aes = (c >> 25) & 1;
    const bool osxsave = (c >> 27) & 1;
    if (!(ssse3 && sse41))
        return 0;
    unsigned b7 = 0, c7 = 0;
    const bool leaf7 = __get_cpuid_count(7, 0, &a, &b7, &c7, &d);
    std::uint32_t found = 0;
    if (leaf7 && ((b7 >> 29) & 1))
        found |= kShaNi;
    if (!aes)
        return found;
    found |= kAesNi;
    // SSE, AVX, opmask and both halves of the 512-bit registers saved by the operating system.
    if (!osxsave || (readXcr0() & 0xE6) != 0xE6 || !leaf7)
        return found;
    const bool avx512f = (b7 >> 16) & 1;
    const bool avx512bw = (b7 >> 30) & 1;
    const bool avx512vl = (b7 >> 31) & 1;
    const bool vaes = (c7 >> 9) & 1;
    return found | ((avx512f && avx512bw && avx512vl && vaes) ? kVaes512 : 0);
}

std::uint32_t features() {
    std::uint32_t f = g_features.load(std::memory_order_relaxed);
    if (!(f & kDetected)) {
        f = detect() | kDetected;
        g_features.store(f, std::memory_order_relaxed);
    }
    return f;
}
#endif

} // namespace

#if defined(__x86_64__) || defined(__i386__)
bool cpuHasAesNi() {
    return (features() & kAesNi) != 0;
}
bool cpuHasVaes512() {
    return (features() & kVaes512) != 0;
}
bool cpuHasShaNi() {
    return (features() & kShaNi) != 0;
}
#else
bool cpuHasAesNi() {
    return false;
}
bool cpuHasVaes512() {
    return false;
}
bool cpuHasShaNi() {
    return false;
}
#endif

} // namespace tamr
