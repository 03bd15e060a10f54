// When a file or folder was created, as its file system records it. Not every file system keeps this
// (ext4, btrfs, xfs, tmpfs and the FAT and NTFS drivers do on recent kernels; some network file systems
// do not).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ferry::platform {

// The creation time of the file or folder at `path` (links followed); none when the file system keeps
// none or the path cannot be examined.
std::optional<std::chrono::system_clock::time_point> fileBirthTime(const std::string& path);

} // namespace ferry::platform
