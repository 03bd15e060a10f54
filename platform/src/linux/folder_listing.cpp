/*
 * Lists a folder's entries, sorted with folders first and then by nameLess, and checks whether a
 * folder has any subfolder. Both functions open the folder by path, read it with readdir and skip
 * "." and "..". An entry whose d_type is DT_UNKNOWN is classified with fstatat without following
 * links, and listFolder also stats every entry when asked for Everything, to fill in size and
 * modification time.
 */
#include "platform/folder_listing.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::platform {

FolderListing listFolder(const std::string& folder, ListWhat what) {
    FolderListing out;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        out.error = errno;
        ::close(fd);
        return out;
    }
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name(d->d_name);
        if (name == "." || name == "..")
            continue;
        FolderEntry e;
        e.name.assign(name);
        unsigned char type = d->d_type;
        struct stat st {};
        const bool wantFacts = what == ListWhat::Everything;
        if (wantFacts || type == DT_UNKNOWN) {
            if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                // After a successful stat, anything that is neither a folder nor a link is treated
                // like a regular file, so a FIFO has isFolder and isLink false; size is set only
                // for real regular files. A failed stat leaves the entry's defaults and the d_type
                // guess.
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
                e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
                e.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
            }
        }
        e.isFolder = type == DT_DIR;
        e.isLink = type == DT_LNK;
        if (what == ListWhat::FoldersOnly && !e.isFolder)
            continue;
        out.entries.push_back(std::move(e));
        // Reset after every kept entry so a later readdir failure is not hidden by errno left over
        // from earlier calls.
        errno = 0;
    }
    // An error is reported only when nothing was listed; a partial listing comes back with its
    // entries and no error.
    if (errno != 0 && out.entries.empty())
        out.error = errno;
    ::closedir(dir);
    // Folders sort before everything else, and nameLess orders names within each group.
    std::sort(out.entries.begin(), out.entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
        if (a.isFolder != b.isFolder)
            return a.isFolder;
        return nameLess(a.name, b.name);
    });
    return out;
}

bool hasSubfolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool found = false;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name(d->d_name);
        if (name == "." || name == "..")
            continue;
        unsigned char type = d->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                type = DT_DIR;
        }
        // Stops at the first subfolder found; a link to a folder does not count.
        if (type == DT_DIR) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace ferry::platform
