// The system's entropy sources on Windows: the system-preferred generator (BCryptGenRandom), the
// secondary function of ADVAPI32 (RtlGenRandom, looked up at run time), clocks and ids.
#include "platform/entropy.h"

#include "win_util.h"

#include <bcrypt.h>

namespace ferry::platform {

namespace {

// Supplies randomness and values that vary from call to call: the system-preferred generator, a
// second generator loaded from ADVAPI32, the tick count, thread and process ids, and the local
// time.
class WindowsEntropy final : public IEntropySource {
public:
    Result systemRandom(std::span<std::uint8_t> out) override {
        const NTSTATUS st = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // Negative NTSTATUS values are errors; zero and positive values count as success.
        return st >= 0 ? Result::Ok : Result::Failed;
    }

    Result deviceRandom(std::span<std::uint8_t> out) override {
        // The library is loaded and freed on every call. A missing library or export reports
        // Unavailable, which is kept apart from a generator that ran and failed.
        HMODULE lib = ::LoadLibraryW(L"ADVAPI32.DLL");
        if (lib == nullptr)
            return Result::Unavailable;
        using Fn = BOOLEAN(WINAPI*)(PVOID, ULONG);
        auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(lib, "SystemFunction036")));
        Result r = Result::Unavailable;
        if (fn != nullptr)
            r = fn(out.data(), static_cast<ULONG>(out.size())) ? Result::Ok : Result::Failed;
        ::FreeLibrary(lib);
        return r;
    }

    // A 32-bit millisecond count that wraps around about every 49.7 days.
    std::uint32_t tickCount() override { return ::GetTickCount(); }
    std::uint32_t threadId() override { return ::GetCurrentThreadId(); }
    std::uint32_t processId() override { return ::GetCurrentProcessId(); }
    LocalTime localTime() override {
        SYSTEMTIME t{};
        ::GetLocalTime(&t);
        return LocalTime{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
    }
};

} // namespace

IEntropySource& systemEntropy() {
    static WindowsEntropy source;
    return source;
}

} // namespace ferry::platform
