// The diagnostic log.
//
// The configured level is read through the registry, but only when the registry's change stamp moved
// since the last read (or the settings key changed): a call below the level costs a few atomic loads,
// and a change of "DebugLevel" still governs the very next call (see platform/registry.h for when the
// stamp moves). SetLogFile is cached the same way: its outcome depends only on the registry and on
// which key it reads.
#include "log/kvrslog.h"

#include "platform/io_seam.h"
#include "log/kvrslog_line.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/types.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

namespace KVRSLOG {
namespace {

using ferry::platform::RegAccessRead;
using ferry::platform::RegAccessReadWrite;
using ferry::platform::RegHive;
using ferry::platform::RegKey;
using ferry::platform::RegValue;

constexpr std::u16string_view kClientKey = u"SOFTWARE\\Vaultmere\\Removable Storage";
constexpr std::u16string_view kConsoleKey = u"SOFTWARE\\Vaultmere Management Console\\Removable Storage";

constexpr std::size_t kMaxLineUnits = 10000; // including the terminator
constexpr std::size_t kMaxPathUnits = 260;   // including the terminator
constexpr std::size_t kMaxNameUnits = 260;   // user and executable names, including the terminator
constexpr std::size_t kMaxDirBytes = 256 * 2;
constexpr std::uint64_t kRestartSize = 0x40000000;
constexpr std::uint64_t kNoCache = ~std::uint64_t{0};

struct State {
    std::mutex setLogFileMutex; // one SetLogFile at a time works the path out
    std::mutex pathMutex;       // the log path: SetLogFile writes it, writers copy it
    std::u16string logPath;
    std::atomic<bool> hasPath{false};
    std::atomic<bool> consoleKey{false};               // "DebugLevel" (and later reads) from the console key
    std::atomic<std::uint64_t> levelCache{kNoCache};   // (stamp, key) << 4 | level
    std::atomic<std::uint64_t> logFileCache{kNoCache}; // (stamp, config) of the last SetLogFile
    std::mutex fileMutex;                              // one writer at a time in this process
};

State& state() {
    static State* s = new State; // never destroyed: code may log during static destruction
    return *s;
}

std::u16string_view settingsKey(bool console) {
    return console ? kConsoleKey : kClientKey;
}

int readConfiguredLevel(bool console) {
    RegKey key;
    if (RegKey::open(RegHive::LocalMachine, settingsKey(console), RegAccessRead, key) != S_OK)
        return TRACE_ERROR;
    RegValue v;
    if (key.queryValue(u"DebugLevel", v) != S_OK || v.data.size() > sizeof(std::int32_t))
        return TRACE_ERROR;
    // The value lands on a 4-byte integer that holds 1 beforehand, whatever its type.
    std::int32_t level = 1;
    std::memcpy(&level, v.data.data(), v.data.size());
    return (level >= TRACE_NONE && level <= TRACE_VERBOSE) ? level : TRACE_ERROR;
}

int configuredLevel() noexcept {
    State& s = state();
    const std::uint64_t key = (ferry::platform::registryChangeStamp() << 1) |
                              (s.consoleKey.load(std::memory_order_acquire) ? 1 : 0);
    const std::uint64_t cached = s.levelCache.load(std::memory_order_acquire);
    if (cached != kNoCache && (cached >> 4) == key)
        return static_cast<int>(cached & 0xF);
    int level = TRACE_ERROR;
    try {
        level = readConfiguredLevel(key & 1);
    } catch (...) {
    }
    s.levelCache.store((key << 4) | static_cast<std::uint64_t>(level), std::memory_order_release);
    return level;
}

bool passes(int messageLevel) noexcept {
    return messageLevel != TRACE_NONE && messageLevel <= configuredLevel();
}

const wchar_t* labelFor(int level) {
    switch (level) {
    case TRACE_ERROR:
        return L"ERROR   : ";
    case TRACE_WARNING:
        return L"WARNING : ";
    case TRACE_INFO:
        return L"INFO : ";
    case TRACE_VERBOSE:
        return L"VERBOSE : ";
    default:
        return L"       : ";
    }
}

std::u16string limited(std::u16string s, std::size_t maxUnitsWithTerminator) {
    if (s.size() >= maxUnitsWithTerminator) {
        std::size_t n = maxUnitsWithTerminator - 1;
        if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF)
            --n; // keep surrogate pairs whole
        s.resize(n);
    }
    return s;
}

std::u16string executableName() {
    return ferry::text::fromUtf8(ferry::platform::baseName(ferry::platform::systemInfo().executablePath()));
}

int formatInto(wchar_t* buf, std::size_t count, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = ferry::text::vformatWide(buf, count, format, args);
    va_end(args);
    return n < 0 ? 0 : n;
}

void timeStamp(const std::tm& tm, wchar_t (&buf)[100]) {
    std::swprintf(buf, 100, L"[%02d/%02d/%02d %02d:%02d:%02d]", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::wstring nameOr(const std::u16string& name, const char16_t* fallback) {
    return ferry::text::toWide(name.empty() ? std::u16string(fallback) : limited(name, kMaxNameUnits));
}

// "<prefix><message>\n" within the line limit; the prefix is already in `buf`, `n` units long.
std::u16string finishLine(std::wstring& buf, std::size_t n, const wchar_t* format, va_list args) {
    // Room for the message: the rest of the line, less the line feed and the terminator.
    const int m =
        ferry::text::vformatWide(buf.data() + n, kMaxLineUnits - n - 1, format ? format : L"", args);
    if (m > 0)
        n += static_cast<std::size_t>(m);
    std::u16string line;
    line.reserve(n + 1);
    ferry::text::appendWideAsUtf16(line, std::wstring_view(buf.data(), n), kMaxLineUnits - 2);
    line.push_back(u'\n');
    return line;
}

// Writes one composed line: UTF-16LE, LF -> CR LF, behind FF FE; a file that is new, lacks the mark or
// is above 1 GiB starts afresh.
void writeLine(const std::u16string& line) {
    State& s = state();
    std::u16string path;
    {
        std::lock_guard lock(s.pathMutex);
        path = s.logPath;
    }
    if (path.empty())
        return;

    ByteBuffer bytes;
    bytes.reserve(line.size() * 2 + 16);
    auto put = [&](char16_t c) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    };
    for (char16_t c : line) {
        if (c == u'\n')
            put(u'\r');
        put(c);
    }
    const std::string file = ferry::text::toUtf8(path);

    std::lock_guard lock(s.fileMutex);
    // Never through a symbolic link, never a device or pipe; private to the user when created.
    const ferry::platform::FileHandle fd =
        ferry::io::openFile(file.c_str(), ferry::io::Open::ReadWriteCreate, 0600);
    if (!ferry::platform::isValidHandle(fd))
        return;
    ferry::platform::FileStatus st;
    // Other processes writing the same file wait for each other instead of mixing their lines.
    if (ferry::platform::lockExclusive(fd) != 0 || !ferry::platform::statusOf(fd, st) ||
        st.kind != ferry::platform::FileKind::Regular) {
        ferry::io::closeFile(fd);
        return;
    }
    unsigned char mark[2] = {};
    const bool append = ferry::platform::readAt(fd, mark, 2, 0) == 2 && mark[0] == 0xFF && mark[1] == 0xFE &&
                        st.size <= kRestartSize;
    std::uint64_t pos = append ? st.size : 0;
    bool ok = true;
    auto writeAt = [&](const std::uint8_t* p, std::size_t n) {
        if (ok && ferry::io::pwriteFull(fd, p, n, pos) == 0)
            pos += n;
        else
            ok = false;
    };
    if (!append) {
        static constexpr std::uint8_t bom[2] = {0xFF, 0xFE};
        writeAt(bom, 2);
    }
    writeAt(bytes.data(), bytes.size());
    if (ok && ferry::io::truncateFile(fd, pos) != 0) {
        // The line is written; a failed cut only leaves old bytes after it.
    }
    ferry::io::closeFile(fd);
}

// The log file's path from the settings key: "TechLogsDir", the separator ("/", "\\" on Windows) and the
// log file's name. Nothing when the
// key or the value is missing or unusable.
std::optional<std::u16string> configuredLogPath(bool console) {
    std::u16string exe = executableName();
    const std::u16string name = detail::logFileNameFor(exe.empty() ? u"ferry" : exe);
    RegKey regKey;
    if (RegKey::open(RegHive::LocalMachine, settingsKey(console), RegAccessReadWrite, regKey) != S_OK)
        return std::nullopt;
    RegValue v;
    if (regKey.queryValue(u"TechLogsDir", v) != S_OK)
        return std::nullopt;
    const std::size_t size = v.data.size();
    if ((v.type != ferry::platform::RegSz && v.type != ferry::platform::RegExpandSz) || size < 2 ||
        size % 2 != 0 || size > kMaxDirBytes || v.data[size - 2] != 0 || v.data[size - 1] != 0)
        return std::nullopt;
    std::u16string path;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto c = static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
        if (c == 0)
            break;
        path.push_back(c);
    }
    path.push_back(static_cast<char16_t>(ferry::platform::kPathSeparator));
    path += name;
    return limited(std::move(path), kMaxPathUnits);
}

} // namespace

void SetLogFile(_PROJECT_CONFIG config) {
    try {
        State& s = state();
        const bool console = config == CONFIG_MANAGEMENT_CONSOLE;
        if (console)
            s.consoleKey.store(true, std::memory_order_release);
        const std::uint64_t key = (ferry::platform::registryChangeStamp() << 1) | (console ? 1 : 0);
        if (s.logFileCache.load(std::memory_order_acquire) == key)
            return;
        // One thread works the path out; the others wait for it, and the cache names this registry state
        // only once the path is in place, so no thread logs to a path that is about to change.
        std::lock_guard setLock(s.setLogFileMutex);
        if (s.logFileCache.load(std::memory_order_acquire) == key)
            return;
        std::optional<std::u16string> path = configuredLogPath(console);
        if (path) {
            std::lock_guard lock(s.pathMutex);
            s.logPath = std::move(*path);
            s.hasPath.store(true, std::memory_order_release);
        }
        s.logFileCache.store(key, std::memory_order_release);
    } catch (...) {
    }
}

void LogMsg(const wchar_t* sourceFile, const wchar_t* function, int line, _TRACE_LEVEL level,
            const wchar_t* format, ...) {
    if (!passes(level) || !state().hasPath.load(std::memory_order_acquire))
        return;
    va_list args;
    va_start(args, format);
    try {
        writeLine(
            detail::composeLineV(detail::currentFacts(), sourceFile, function, line, level, format, args));
    } catch (...) {
    }
    va_end(args);
}

#define KVRSLOG_SHORT_FORM(name, level)                                                                      \
    void name(const wchar_t* format, ...) {                                                                  \
        if (!passes(level) || !state().hasPath.load(std::memory_order_acquire))                              \
            return;                                                                                          \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        try {                                                                                                \
            writeLine(detail::composeShortLineV(detail::currentFacts(), level, format, args));               \
        } catch (...) {                                                                                      \
        }                                                                                                    \
        va_end(args);                                                                                        \
    }

KVRSLOG_SHORT_FORM(LogError, TRACE_ERROR)
KVRSLOG_SHORT_FORM(LogWarning, TRACE_WARNING)
KVRSLOG_SHORT_FORM(LogVerbose, TRACE_VERBOSE)

#undef KVRSLOG_SHORT_FORM

std::u16string GetLogFilePath() {
    State& s = state();
    std::lock_guard lock(s.pathMutex);
    return s.logPath;
}

std::wstring wide(std::u16string_view text) {
    return ferry::text::toWide(text);
}

namespace detail {

LineFacts currentFacts() {
    auto& info = ferry::platform::systemInfo();
    LineFacts f;
    if (!ferry::platform::localTimeOf(ferry::platform::systemClock().now(), f.time))
        f.time = std::tm{};
    f.threadId = info.threadId();
    f.user = info.userName();
    f.exe = executableName();
    return f;
}

std::u16string composeLineV(const LineFacts& facts, const wchar_t* sourceFile, const wchar_t* function,
                            int line, int level, const wchar_t* format, std::va_list args) {
    wchar_t ts[100];
    timeStamp(facts.time, ts);
    std::wstring buf(kMaxLineUnits, L'\0');
    const int n =
        formatInto(buf.data(), kMaxLineUnits - 1, L" %ls %ls[%ls](%lu): (Thread Id = 0x%X)(%ls)(%ls) %ls: ",
                   ts, labelFor(level), sourceFile ? sourceFile : L"",
                   static_cast<unsigned long>(static_cast<std::uint32_t>(line)),
                   static_cast<unsigned>(facts.threadId), nameOr(facts.user, u"Unknown name").c_str(),
                   nameOr(facts.exe, u"Unknown module").c_str(), function ? function : L"");
    return finishLine(buf, static_cast<std::size_t>(n), format, args);
}

std::u16string composeLine(const LineFacts& facts, const wchar_t* sourceFile, const wchar_t* function,
                           int line, int level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string out = composeLineV(facts, sourceFile, function, line, level, format, args);
    va_end(args);
    return out;
}

std::u16string composeShortLineV(const LineFacts& facts, int level, const wchar_t* format,
                                 std::va_list args) {
    wchar_t ts[100];
    timeStamp(facts.time, ts);
    std::wstring buf(kMaxLineUnits, L'\0');
    const int n =
        formatInto(buf.data(), kMaxLineUnits - 1, L"%ls %ls(Thread Id = 0x%X)(%ls)(%ls) ", ts,
                   labelFor(level), static_cast<unsigned>(facts.threadId),
                   nameOr(facts.user, u"Unknown name").c_str(), nameOr(facts.exe, u"Unknown module").c_str());
    return finishLine(buf, static_cast<std::size_t>(n), format, args);
}

std::u16string composeShortLine(const LineFacts& facts, int level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string out = composeShortLineV(facts, level, format, args);
    va_end(args);
    return out;
}

std::u16string logFileNameFor(std::u16string_view exeName) {
    const auto dot = exeName.rfind(u'.');
    if (dot != std::u16string_view::npos && dot > 0 && exeName.size() - dot - 1 == 3)
        return std::u16string(exeName.substr(0, exeName.size() - 3)) + u"log";
    return std::u16string(exeName) + u".log";
}

} // namespace detail

} // namespace KVRSLOG
