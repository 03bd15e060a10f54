// The fault plan of the I/O seam: every operation is counted, and a test build can make one of them fail.
#include "platform/io_seam.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ferry::io {

namespace {

std::atomic<std::uint64_t> g_count{0};

#ifdef FERRY_FAULT_INJECTION
std::atomic<std::uint64_t> g_failAt{0};
std::atomic<int> g_error{0};
std::atomic<bool> g_short{false};
std::once_flag g_envOnce;

// With FERRY_FAULT_REPORT set, the number of file operations of the run is written to that file at exit,
// so a test knows how many operations there are to make fail.
void reportCountAtExit() {
    const char* path = std::getenv("FERRY_FAULT_REPORT");
    if (path == nullptr)
        return;
    if (FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "%llu\n", static_cast<unsigned long long>(g_count.load()));
        std::fclose(f);
    }
}

void loadPlanFromEnvironment() {
    if (std::getenv("FERRY_FAULT_REPORT") != nullptr)
        std::atexit(reportCountAtExit);
    const char* plan = std::getenv("FERRY_FAULT_PLAN");
    if (plan == nullptr)
        return;
    char* end = nullptr;
    unsigned long long n = std::strtoull(plan, &end, 10);
    if (end == plan || *end != ':')
        return;
    const char* kind = end + 1;
    FaultPlan p;
    p.failAt = n;
    if (std::strcmp(kind, "ENOSPC") == 0) {
        p.error = ENOSPC;
    } else if (std::strcmp(kind, "EIO") == 0) {
        p.error = EIO;
    } else if (std::strcmp(kind, "SHORT") == 0) {
        p.error = ENOSPC;
        p.shortWrite = true;
    } else {
        return;
    }
    setFaultPlan(p);
}
#endif

} // namespace

namespace detail {

bool injectFault([[maybe_unused]] bool write, [[maybe_unused]] bool* shortWrite) {
    std::uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
#ifdef FERRY_FAULT_INJECTION
    std::call_once(g_envOnce, loadPlanFromEnvironment);
    std::uint64_t at = g_failAt.load(std::memory_order_relaxed);
    if (at != 0 && n == at) {
        if (write && shortWrite != nullptr && g_short.load())
            *shortWrite = true;
        errno = g_error.load();
        return true;
    }
#else
    (void)n;
#endif
    return false;
}

} // namespace detail

bool faultInjectionAvailable() {
#ifdef FERRY_FAULT_INJECTION
    return true;
#else
    return false;
#endif
}

void setFaultPlan([[maybe_unused]] const FaultPlan& plan) {
#ifdef FERRY_FAULT_INJECTION
    g_failAt.store(plan.failAt);
    g_error.store(plan.error);
    g_short.store(plan.shortWrite);
    g_count.store(0);
#endif
}

std::uint64_t operationCount() {
    return g_count.load();
}

int selfTestFaultSlot() {
#ifdef FERRY_FAULT_INJECTION
    const char* slot = std::getenv("FERRY_FAULT_SELFTEST");
    if (slot != nullptr && slot[0] >= '0' && slot[0] <= '6' && slot[1] == '\0')
        return slot[0] - '0';
#endif
    return -1;
}

} // namespace ferry::io
