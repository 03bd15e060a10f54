#include "engine/walk.h"

#include "engine/leftovers.h"

#include "files.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::engine {

namespace {

struct Entry {
    std::string name;
    unsigned char type;
    std::uint64_t inode;
};

// The entries of an open folder, by name (bytes), without "." and "..".
bool listFolder(const Folder& folder, std::vector<Entry>& out, int& error) {
    const int dup = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) {
        error = errno;
        return false;
    }
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
        error = errno;
        ::close(dup);
        return false;
    }
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..")
            continue;
        out.push_back({e->d_name, e->d_type, static_cast<std::uint64_t>(e->d_ino)});
    }
    error = errno;
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return error == 0;
}

void walkFolder(const std::shared_ptr<Folder>& folder, std::vector<std::string>& relative, bool wantSizes,
                WalkResult& result) {
    std::vector<Entry> entries;
    int error = 0;
    if (!listFolder(*folder, entries, error)) {
        result.problems.push_back(detail::errnoOutcome(error, folder->path()));
        if (entries.empty())
            return;
    }
    for (const Entry& e : entries) {
        unsigned char type = e.type;
        struct stat st {};
        bool haveStat = false;
        // The type comes with the listing on most file systems; the rest need a look.
        if (type == DT_UNKNOWN || (type == DT_REG && wantSizes)) {
            if (::fstatat(folder->fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            haveStat = true;
            type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISREG(st.st_mode) ? DT_REG
                   : S_ISLNK(st.st_mode) ? DT_LNK
                                         : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            int childError = 0;
            std::shared_ptr<Folder> child = folder->child(e.name, false, childError);
            if (!child) {
                result.problems.push_back(detail::errnoOutcome(childError, folder->pathOf(e.name)));
                continue;
            }
            relative.push_back(e.name);
            result.folders.push_back(relative);
            walkFolder(child, relative, wantSizes, result);
            relative.pop_back();
        } else if (type == DT_REG) {
            // The temporary files of runs of this program (a run going on beside this one) are not items.
            if (isReservedName(e.name) && isOwnTemporaryName(e.name))
                continue;
            WalkedFile f;
            f.source = Source{folder, e.name};
            f.relative = relative;
            f.size = haveStat ? static_cast<std::uint64_t>(st.st_size) : 0;
            f.device = folder->device();
            f.inode = e.inode;
            result.files.push_back(std::move(f));
        }
    }
}

} // namespace

std::string folderName(const std::string& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec).lexically_normal();
    if (!abs.has_filename())
        abs = abs.parent_path();
    return abs.filename().native();
}

WalkResult walk(const std::vector<std::string>& paths, bool wantSizes) {
    WalkResult result;
    for (const std::string& given : paths) {
        struct stat st {};
        if (::lstat(given.c_str(), &st) != 0) {
            result.problems.push_back(detail::errnoOutcome(errno, given));
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            Outcome failure;
            std::optional<Source> source = sourceAt(given, failure);
            if (!source) {
                result.problems.push_back(failure);
                continue;
            }
            WalkedFile f;
            f.source = std::move(*source);
            f.size = static_cast<std::uint64_t>(st.st_size);
            f.device = static_cast<std::uint64_t>(st.st_dev);
            f.inode = static_cast<std::uint64_t>(st.st_ino);
            result.files.push_back(std::move(f));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            Outcome o;
            o.reason = Reason::NotRegularFile;
            o.path = given;
            result.problems.push_back(o);
            continue;
        }
        int error = 0;
        std::shared_ptr<Folder> folder = Folder::open(given, error);
        if (!folder) {
            result.problems.push_back(detail::errnoOutcome(error, given));
            continue;
        }
        std::vector<std::string> relative{folderName(given)};
        result.folders.push_back(relative);
        walkFolder(folder, relative, wantSizes, result);
    }
    return result;
}

} // namespace ferry::engine
