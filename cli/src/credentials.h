// Passwords and keys given to the command-line tool. Passwords arrive as UTF-8 (files, environment,
// terminal) and are kept as UTF-16 code units in wiping buffers: that is how they enter key derivation.
#pragma once

#include "platform/types.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferry::cli {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the first line of a file (without its line end) as a password. Throws UsageError when the file
// cannot be read; the message names the file, never its content.
ferry::SecureWString readPasswordFile(const std::string& path);

// The password in FERRY_PASSWORD, if set.
std::optional<ferry::SecureWString> passwordFromEnvironment();

// Asks on the controlling terminal without echo. With `confirm`, asks twice and repeats until both
// entries match (up to three times). Throws UsageError when there is no terminal or input ends.
ferry::SecureWString askPassword(const std::string& prompt, bool confirm);

bool haveTerminal();

// "00112233..." (16, 24 or 32 bytes) as a workstation key. Throws UsageError otherwise.
ferry::SecureBuffer parseHexKey(const std::string& hex);

} // namespace ferry::cli
