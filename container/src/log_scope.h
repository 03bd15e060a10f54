// Entry and exit lines of one operation, at the verbose level.
#pragma once

#include "log/kvrslog.h"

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

} // namespace ferry::container_detail
