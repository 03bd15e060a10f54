#include "platform/folder_listing.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::platform {

namespace {

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// -1, 0, 1 by the name order, ignoring case; 0 only for names equal but for case and leading zeros.
int compareNames(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[j]);
        if (isDigit(ca) && isDigit(cb)) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && isDigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            std::size_t si = i, sj = j; // skip leading zeros
            while (si + 1 < ei && a[si] == '0')
                ++si;
            while (sj + 1 < ej && b[sj] == '0')
                ++sj;
            const std::size_t li = ei - si, lj = ej - sj;
            if (li != lj)
                return li < lj ? -1 : 1;
            const int c = a.substr(si, li).compare(b.substr(sj, lj));
            if (c != 0)
                return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const unsigned char fa = fold(ca), fb = fold(cb);
        if (fa != fb)
            return fa < fb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

} // namespace

bool nameLess(std::string_view a, std::string_view b) {
    const int c = compareNames(a, b);
    if (c != 0)
        return c < 0;
    return a < b; // same name but for case or zeros: a fixed order all the same
}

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
        errno = 0;
    }
    if (errno != 0 && out.entries.empty())
        out.error = errno;
    ::closedir(dir);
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
        if (type == DT_DIR) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace ferry::platform
