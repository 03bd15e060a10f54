// Text helpers of the command-line tool.
#pragma once

#include "platform/types.h"

#include <string>
#include <string_view>

namespace ferry::cli {

// UTF-8 (files, environment, terminal) to UTF-16 code units for secrets, without leaving copies in
// plain strings. Invalid sequences become U+FFFD; the result is false when any was met.
bool utf8ToSecureUtf16(std::string_view in, ferry::SecureWString& out);

// Human-readable byte count ("1.5 GiB").
std::string formatBytes(double bytes);

// A name (bytes, as the file system spells it) as it may be shown on a terminal: valid UTF-8 stays,
// control characters and bytes that are not UTF-8 become \xNN escapes (\n, \t, \r and \\ their
// usual ones), so no name can move the cursor, change colours or fake a line.
std::string escapeForTerminal(std::string_view name);

// The same name as valid UTF-8 for JSON: bytes that are not UTF-8 become U+FFFD. `exact` tells whether
// nothing had to be replaced.
std::string utf8ForJson(std::string_view name, bool& exact);

// Base64 of the bytes (RFC 4648), to give a name that is not UTF-8 exactly.
std::string base64Of(std::string_view bytes);

} // namespace ferry::cli
