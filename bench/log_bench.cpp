// The cost of logging: a call below the configured level must stay far under 100 ns, while a change of
// "DebugLevel" still governs the next call.
#include "log/kvrslog.h"
#include "platform/registry.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace ferry::platform;

// A registry in a temporary folder with the given level and a log folder, made current.
struct LogSetup {
    explicit LogSetup(std::uint32_t level) {
        char tmpl[] = "/tmp/ferry-logbench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            std::abort();
        dir = tmpl;
        setRegistry(std::make_shared<FileRegistry>(dir + "/machine.reg", dir + "/user.reg"));
        RegKey key;
        if (RegKey::create(RegHive::LocalMachine, u"SOFTWARE\\Vaultmere\\Removable Storage",
                           RegAccessReadWrite, key) != S_OK)
            std::abort();
        key.setValue(u"TechLogsDir", RegValue::string(std::u16string(dir.begin(), dir.end())));
        key.setValue(u"DebugLevel", RegValue::dword(level));
        KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
    }
    ~LogSetup() {
        setRegistry(std::make_shared<MemoryRegistry>());
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

void BM_LogMsgBelowLevel(benchmark::State& state) {
    LogSetup setup(1);
    int i = 0;
    for (auto _ : state) {
        KVLOG(KVRSLOG::TRACE_VERBOSE, L"CBench::run", L"Entering in the function %d", i);
        benchmark::ClobberMemory();
        ++i;
    }
}
BENCHMARK(BM_LogMsgBelowLevel)->ThreadRange(1, 2);

// The same call when the registry changed just before it: the level is read again (what every call would
// cost without the cache).
void BM_LogMsgBelowLevelAfterChange(benchmark::State& state) {
    LogSetup setup(1);
    int i = 0;
    for (auto _ : state) {
        notifyRegistryChanged();
        KVLOG(KVRSLOG::TRACE_VERBOSE, L"CBench::run", L"Entering in the function %d", i);
        ++i;
    }
}
BENCHMARK(BM_LogMsgBelowLevelAfterChange);

// SetLogFile as every operation of the core calls it, with the registry unchanged.
void BM_SetLogFileUnchanged(benchmark::State& state) {
    LogSetup setup(1);
    for (auto _ : state) {
        KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SetLogFileUnchanged);

// A line that is written: compose, open, append, close.
void BM_LogMsgWritten(benchmark::State& state) {
    LogSetup setup(4);
    int i = 0;
    for (auto _ : state) {
        KVLOG(KVRSLOG::TRACE_VERBOSE, L"CBench::run", L"Entering in the function %d", i);
        ++i;
    }
}
BENCHMARK(BM_LogMsgWritten);

} // namespace
