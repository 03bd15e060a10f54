// KVRSLOG: the diagnostic log. One UTF-16LE line per event into "<TechLogsDir>/<exe name>.log", written
// only when an administrator configured "TechLogsDir" and the message level passes "DebugLevel".
//
// Never pass a secret (password, key, plaintext) into a log line.
#pragma once

#include <string>
#include <string_view>

namespace KVRSLOG {

enum _TRACE_LEVEL {
    TRACE_NONE = 0,
    TRACE_ERROR = 1,
    TRACE_WARNING = 2,
    TRACE_INFO = 3,
    TRACE_VERBOSE = 4,
};

enum _PROJECT_CONFIG {
    CONFIG_CLIENT = 0,
    CONFIG_MANAGEMENT_CONSOLE = 1,
};

// Determines the log file path from the settings key of the given configuration.
void SetLogFile(_PROJECT_CONFIG config);

// Writes one line with source location and function name ("Class::method"). The format follows the
// wide printf conventions of this platform: %ls for wide strings, %s for narrow ones.
void LogMsg(const wchar_t* sourceFile, const wchar_t* function, int line, _TRACE_LEVEL level,
            const wchar_t* format, ...);

// Short forms without source location.
void LogError(const wchar_t* format, ...);
void LogWarning(const wchar_t* format, ...);
void LogVerbose(const wchar_t* format, ...);

// The log file path now in force (empty while logging is off).
std::u16string GetLogFilePath();

// Our wide strings are UTF-16 while wchar_t is UTF-32 here: pass them to %ls through this,
// e.g. KVLOG(TRACE_INFO, L"C::m", L"file %ls", KVRSLOG::wide(name).c_str()).
std::wstring wide(std::u16string_view text);

} // namespace KVRSLOG

// Convenience for callers: source file and line filled in.
#define KVRS_WIDEN2(x) L##x
#define KVRS_WIDEN(x) KVRS_WIDEN2(x)
#define KVLOG(level, function, ...)                                                                          \
    ::KVRSLOG::LogMsg(KVRS_WIDEN(__FILE_NAME__), function, __LINE__, level, __VA_ARGS__)
