// Where else a file is: the other names (hard links) of one file inside a folder tree. Used to tell a
// person which names still show a file's contents after one of its names was encrypted or deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ferry::platform {

// The paths below `root` (its own file system only, never through a symbolic link) that name the file
// (`device`, `inode`), in the order found; at most `limit` of them.
std::vector<std::string> namesOfFile(const std::string& root, std::uint64_t device, std::uint64_t inode,
                                     std::size_t limit = 20);

} // namespace ferry::platform
