// Text helpers of the command-line tool: UTF-8 (terminal, file system) <-> UTF-16 (the core).
#pragma once

#include "platform/types.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace ferry::cli {

// UTF-8 to UTF-16 code units. Invalid sequences become U+FFFD; the result is false when any was met.
bool utf8ToUtf16(std::string_view in, std::u16string& out);
std::u16string toUtf16(std::string_view in);
std::string toUtf8(std::u16string_view in);

// The same for secrets, without leaving copies in plain strings.
bool utf8ToSecureUtf16(std::string_view in, ferry::SecureWString& out);

std::u16string pathToUtf16(const std::filesystem::path& p);

// "report.doc.xml" -> "report.doc"; the final ".xml" compared without regard to case. Empty when the
// name does not end in ".xml".
std::string plainNameOf(const std::string& encryptedName);
bool hasXmlExtension(const std::string& name);

// Human-readable byte count ("1.5 GiB").
std::string formatBytes(double bytes);

} // namespace ferry::cli
