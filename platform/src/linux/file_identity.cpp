/*
 * Collects the device and inode of the running executable and of each file-backed mapping listed
 * in /proc/self/maps. A set removes duplicates, since a library usually appears in several
 * mappings, and returns them sorted.
 */
#include "platform/file_identity.h"

#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace ferry::platform {

std::vector<FileIdentity> loadedProgramFiles() {
    std::set<FileIdentity> found;
    struct stat st {};
    if (::stat("/proc/self/exe", &st) == 0)
        found.insert({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    // Every file mapped into the process: "address perms offset dev inode path".
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string address, perms, offset, device, path;
        unsigned long long inode = 0;
        // Anonymous mappings have inode 0, and lines that do not parse are skipped.
        if (!(fields >> address >> perms >> offset >> device >> inode) || inode == 0)
            continue;
        std::getline(fields >> std::ws, path);
        if (path.empty() || path.front() != '/')
            continue;
        // Each path is stat'ed again and kept only if the inode still matches the map entry, so a
        // path that now names a different file is not counted.
        if (::stat(path.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_ino) == inode)
            found.insert({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
    return {found.begin(), found.end()};
}

} // namespace ferry::platform
