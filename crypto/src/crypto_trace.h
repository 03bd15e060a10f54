// Entry, exit and failure lines of the crypto services' operations.
#pragma once

#include "log/kvrslog.h"
#include "platform/hresult.h"

namespace ferry::crypto {

// Logs entry on construction and exit on destruction, at the verbose level, under one function name.
class Trace {
public:
    Trace(const wchar_t* sourceFile, const wchar_t* function, int line)
        : m_source(sourceFile), m_function(function), m_line(line) {
        KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
        KVRSLOG::LogMsg(m_source, m_function, m_line, KVRSLOG::TRACE_VERBOSE, L"Entering in the function ");
    }
    ~Trace() {
        KVRSLOG::LogMsg(m_source, m_function, m_line, KVRSLOG::TRACE_VERBOSE, L"Exiting from function ");
    }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    void log(int line, KVRSLOG::_TRACE_LEVEL level, const wchar_t* message) const {
        KVRSLOG::LogMsg(m_source, m_function, line, level, L"%ls", message);
    }
    // Logs the reason of a failure at the error level; E_FAIL.
    HRESULT fail(int line, const wchar_t* message) const {
        log(line, KVRSLOG::TRACE_ERROR, message);
        return E_FAIL;
    }
    // For catch blocks: "Exception occured " at level 2; E_FAIL.
    HRESULT exception(int line) const {
        log(line, KVRSLOG::TRACE_WARNING, L"Exception occured ");
        return E_FAIL;
    }

private:
    const wchar_t* m_source;
    const wchar_t* m_function;
    int m_line;
};

} // namespace ferry::crypto

#define CRYPTO_TRACE(name) ::ferry::crypto::Trace trace(KVRS_WIDEN(__FILE_NAME__), name, __LINE__)
#define CRYPTO_FAIL(message) trace.fail(__LINE__, message)
