// Entry and exit lines of one operation, at the verbose level.
#pragma once

#include "log/kvrslog.h"
#include "platform/hresult.h"

namespace ferry::container_detail {

class LogScope {
public:
    LogScope(const wchar_t* function, const wchar_t* enter, const wchar_t* exit)
        : m_function(function), m_exit(exit) {
        KVLOG(KVRSLOG::TRACE_VERBOSE, m_function, L"%ls", enter);
    }
    ~LogScope() { KVLOG(KVRSLOG::TRACE_VERBOSE, m_function, L"%ls", m_exit); }
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

private:
    const wchar_t* m_function;
    const wchar_t* m_exit;
};

// Runs one operation of the core: entry and exit lines, and any exception caught, logged with
// `exceptionText` and turned into E_FAIL.
template <class Body>
HRESULT operation(const wchar_t* function, const wchar_t* enter, const wchar_t* exit,
                  const wchar_t* exceptionText, Body&& body) noexcept {
    try {
        LogScope scope(function, enter, exit);
        return body();
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, function, L"%ls", exceptionText);
        return E_FAIL;
    }
}

} // namespace ferry::container_detail
