/*
 * Works with the Windows console: it tells whether a standard stream is a console, opens the
 * console to write text and read a line without echo, and passes Ctrl+C and similar events to a
 * callback. Terminal::open opens CONIN$ and CONOUT$ by name, so it reaches the console even when
 * the standard streams are redirected. installInterruptHandler stores the callback before it
 * registers onControl.
 */
#include "platform/console.h"

#include "win_util.h"

#include <atomic>
#include <io.h>

namespace ferry::platform {

bool isTerminal(StandardStream stream) {
    const DWORD which = stream == StandardStream::Input    ? STD_INPUT_HANDLE
                        : stream == StandardStream::Output ? STD_OUTPUT_HANDLE
                                                           : STD_ERROR_HANDLE;
    DWORD mode = 0;
    // GetConsoleMode fails on files and pipes, which is how a redirected stream is told apart from
    // a console.
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

namespace {

// Owns the two handles passed in by Terminal::open and closes both when destroyed, so copying is
// disabled.
class Console final : public Terminal {
public:
    Console(HANDLE in, HANDLE out) : m_in(in), m_out(out) {}
    ~Console() override {
        ::CloseHandle(m_in);
        ::CloseHandle(m_out);
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void write(std::string_view text) override {
        // The text is written as UTF-16 through WriteConsoleW, and a failed write is ignored.
        const std::wstring w = win::wide(text);
        DWORD done = 0;
        ::WriteConsoleW(m_out, w.data(), static_cast<DWORD>(w.size()), &done, nullptr);
    }

    Read readHiddenLine(SecretText& line, bool (*stop)()) override {
        DWORD mode = 0;
        // Turns echo off while keeping line input, and restores the original mode before
        // returning. If the mode cannot be read, the line is read with the console's current
        // settings.
        const bool haveMode = ::GetConsoleMode(m_in, &mode);
        if (haveMode)
            ::SetConsoleMode(m_in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT);
        Read result = Read::Line;
        std::wstring units;
        for (;;) {
            wchar_t c = 0;
            DWORD got = 0;
            // A failed or empty read ends the line. The result is Interrupted if the stop callback
            // returns true, End if nothing was typed, and otherwise Line with the partial text.
            if (!::ReadConsoleW(m_in, &c, 1, &got, nullptr) || got == 0) {
                if (stop != nullptr && stop()) {
                    result = Read::Interrupted;
                    break;
                }
                result = units.empty() ? Read::End : Read::Line;
                break;
            }
            if (c == L'\n')
                break;
            // Carriage returns are dropped, so Enter leaves only the typed text.
            if (c != L'\r')
                units.push_back(c);
        }
        if (haveMode)
            ::SetConsoleMode(m_in, mode);
        // Echo was off, so the Enter key did not move the cursor; this newline does.
        write("\n");
        const std::string utf8 = win::narrow(units);
        line.assign(utf8.begin(), utf8.end());
        // Both temporary copies of the secret are zeroed after the line has been copied into
        // SecretText.
        ferry::secureWipe(const_cast<char*>(utf8.data()), utf8.size());
        ferry::secureWipe(units.data(), units.size() * sizeof(wchar_t));
        return result;
    }

private:
    HANDLE m_in;
    HANDLE m_out;
};

void (*g_first)() = nullptr;
std::atomic<bool> g_signalled{false};

BOOL WINAPI onControl(DWORD) {
    // The first event runs the callback and returns TRUE so the process keeps running. Any later
    // event ends the process at once with exit code 130.
    if (g_signalled.exchange(true))
        ::ExitProcess(130);
    if (g_first != nullptr)
        g_first();
    return TRUE;
}

} // namespace

std::unique_ptr<Terminal> Terminal::open() {
    HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return nullptr;
    HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    // GetConsoleMode succeeds only if CONIN$ is a real console input. On any failure, every handle
    // opened so far is closed.
    if (out == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) {
        ::CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE)
            ::CloseHandle(out);
        return nullptr;
    }
    return std::make_unique<Console>(in, out);
}

void installInterruptHandler(void (*first)()) {
    g_first = first;
    ::SetConsoleCtrlHandler(onControl, TRUE);
}

void keepMemoryOutOfDumps() {
    // No crash dialog and no report with the process's memory sent anywhere.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

} // namespace ferry::platform
