// Small facts about paths the flows decide by (the file work itself is the MacFileWork's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ferry::mac::flowfiles {

// Something (a link included) stands at the path.
bool exists(const std::string& path);
// The path leads to a folder (following links).
bool isFolder(const std::string& path);
// The size of a regular file (not following a link); none for anything else.
std::optional<std::uint64_t> regularFileSize(const std::string& path);
// The folder of a relative path inside `root` ("a/b/c.txt" -> root + "/a/b"; "c.txt" -> root).
std::string folderOf(const std::string& root, const std::string& relative);

} // namespace ferry::mac::flowfiles
