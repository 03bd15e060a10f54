// Which file a name leads to, whatever it is called: the device and the file's number on it. A program's
// own files are known this way, so that they stay protected under any other name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferry::platform {

struct FileIdentity {
    std::uint64_t device = 0, file = 0;
    bool operator==(const FileIdentity&) const = default;
    bool operator<(const FileIdentity& o) const { return device != o.device ? device < o.device : file < o.file; }
};

// The file or folder `path` names, not following a link at its last name; nothing when there is none.
std::optional<FileIdentity> identityOf(const std::string& path);

// The running program's own files: its executable and every library it has loaded.
std::vector<FileIdentity> loadedProgramFiles();

} // namespace ferry::platform
