/*
 * Finds the paths under a root folder that name one regular file, identified by device and inode.
 * It walks folders depth first with fstatat and openat relative to open descriptors, never follows
 * links, skips anything on another device, and stops once limit paths are collected. Each path is
 * the root, with trailing slashes removed, followed by "/name" segments.
 */
#include "platform/other_names.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::platform {

namespace {

// Shared by every level of the walk: the target's identity, the cap on results and the paths found
// so far.
struct Search {
    std::uint64_t device, inode;
    std::size_t limit;
    std::vector<std::string> found;
};

// Looks through the open folder `dirFd` (closed here) and the folders below it.
void searchFolder(int dirFd, const std::string& path, Search& s) {
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return;
    }
    // Subfolders are queued and searched after this folder's own entries, while dir stays open so
    // they can be opened relative to it.
    std::vector<std::string> folders;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (static_cast<std::uint64_t>(st.st_dev) != s.device)
            continue; // another file system mounted below: not where this file's names are
        if (S_ISDIR(st.st_mode))
            folders.emplace_back(e->d_name);
        else if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_ino) == s.inode) {
            s.found.push_back(path + "/" + e->d_name);
            if (s.found.size() >= s.limit)
                break;
        }
    }
    for (const std::string& name : folders) {
        if (s.found.size() >= s.limit)
            break;
        const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            searchFolder(sub, path + "/" + name, s);
    }
    ::closedir(dir);
}

} // namespace

std::vector<std::string> namesOfFile(const std::string& root, std::uint64_t device, std::uint64_t inode,
                                     std::size_t limit) {
    Search s{device, inode, limit, {}};
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A limit of 0 returns no paths without reading anything.
    if (fd < 0 || limit == 0) {
        if (fd >= 0)
            ::close(fd);
        return {};
    }
    std::string base = root;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    // The root "/" becomes an empty base, so results read "/etc/x" rather than "//etc/x".
    searchFolder(fd, base == "/" ? std::string() : base, s);
    return s.found;
}

} // namespace ferry::platform
