// The mount table as the kernel lists it in /proc/<pid>/mountinfo, one entry per line:
//   id parent major:minor root mountpoint options [optional fields...] - type source super-options
// Paths, the type and the source are unescaped (the kernel writes blanks, tabs, newlines and
// backslashes as three-digit octal escapes such as \040).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferry::platform::linux_mounts {

struct MountTableEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint;
    std::string options;      // per-mount options ("rw,nosuid,relatime")
    std::string type;         // "ext4", "fuse.sshfs", "fuseblk", ...
    std::string source;       // "/dev/sdb1", "server:/share", "tmpfs"; may be empty
    std::string superOptions; // options of the file system itself ("ro,uid=1000")
};

// False for a line that is not a mountinfo entry.
bool parseMountInfoLine(std::string_view line, MountTableEntry& entry);

// Every well-formed entry of the table at `path`, in table order; empty when it cannot be read.
std::vector<MountTableEntry> readMountTable(const std::string& path);

// The whole content of a file, read to its end in one pass from the current offset of `fd`.
bool readToEnd(int fd, std::string& content);

// True when the comma-separated option list contains `option` as a whole item.
bool hasOption(std::string_view options, std::string_view option);

} // namespace ferry::platform::linux_mounts
