// The program's help: an HTML document carried inside the program, written out for the desktop's viewer.
#pragma once

#include <filesystem>
#include <string_view>

namespace ferry::win {

// The document itself.
std::string_view helpDocument();

// Writes the document into `folder` (the private temporary folder) under its file name, replacing an
// earlier copy, and returns its path; empty when it could not be written.
std::filesystem::path writeHelpDocument(const std::filesystem::path& folder);

} // namespace ferry::win
