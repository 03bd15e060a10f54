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

} // namespace ferry::cli
