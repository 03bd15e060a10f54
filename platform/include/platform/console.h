// The person at the keyboard: whether the standard streams are a terminal, the controlling terminal (the
// console on Windows) for questions with hidden answers, and interrupt requests (Ctrl-C).
#pragma once

#include "platform/types.h"

#include <memory>
#include <string>
#include <string_view>

namespace ferry::platform {

enum class StandardStream { Input, Output, Error };
bool isTerminal(StandardStream stream);

// UTF-8 text that wipes itself, for answers that are secrets.
using SecretText = std::basic_string<char, std::char_traits<char>, ferry::ZeroingAllocator<char>>;

class Terminal {
public:
    virtual ~Terminal() = default;
    // The controlling terminal; nothing when the process has none.
    static std::unique_ptr<Terminal> open();

    virtual void write(std::string_view text) = 0;
    enum class Read { Line, End, Interrupted };
    // One line typed with its echo off (the line end still shown), without the line end. End when
    // nothing more can be read; Interrupted when `stop` says so after an interrupt request.
    virtual Read readHiddenLine(SecretText& line, bool (*stop)()) = 0;
};

// Calls `first` (from a signal handler or the console's control thread: it may only set atomic flags)
// on the first interrupt request (Ctrl-C, and on Linux SIGTERM and SIGHUP; on Windows Ctrl-Break and the
// console closing); a second request ends the process at once.
void installInterruptHandler(void (*first)());

} // namespace ferry::platform
