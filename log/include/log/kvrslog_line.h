// How the diagnostic log composes its lines, apart from when and where it writes them: the building
// blocks of KVRSLOG, open to tests and to tools that must produce or read the same lines.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace KVRSLOG::detail {

// The facts a line carries besides its message.
struct LineFacts {
    std::tm time{}; // local time
    std::uint32_t threadId = 0;
    std::u16string user; // "Unknown name" when empty
    std::u16string exe;  // the executable's file name; "Unknown module" when empty
};

// The facts of the calling thread now.
LineFacts currentFacts();

// A LogMsg line, "\n" included, before LF becomes CR LF; at most 9,999 UTF-16 units.
std::u16string composeLine(const LineFacts& facts, const wchar_t* sourceFile, const wchar_t* function,
                           int line, int level, const wchar_t* format, ...);
std::u16string composeLineV(const LineFacts& facts, const wchar_t* sourceFile, const wchar_t* function,
                            int line, int level, const wchar_t* format, std::va_list args);
// A LogError / LogWarning / LogVerbose line.
std::u16string composeShortLine(const LineFacts& facts, int level, const wchar_t* format, ...);
std::u16string composeShortLineV(const LineFacts& facts, int level, const wchar_t* format, std::va_list args);

// The log file's name for an executable's file name: a three-letter extension is replaced by "log"
// ("Ferrywin.exe" -> "Ferrywin.log"), any other name gets ".log" appended ("ferry" -> "ferry.log").
std::u16string logFileNameFor(std::u16string_view exeName);

} // namespace KVRSLOG::detail
