/*
 * Walks a list of given paths, regular files and folders, into one WalkResult that lists the
 * files, the folders and the problems met on the way. A given regular file becomes a file entry on
 * its own. A given folder is opened and walked depth first through walkFolder, which lists each
 * folder sorted by name. It records every subfolder's path, relative to the given folder's own
 * name, before that subfolder's contents. Errors are collected in result.problems and the walk
 * carries on, so one unreadable path never stops the others.
 */
#include "engine/walk.h"

#include "engine/leftovers.h"

#include "files.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace ferry::engine {

namespace {

using ferry::platform::FileKind;
using ferry::platform::FolderItem;

// The entries of an open folder, by name (bytes), without "." and "..".
bool listFolder(const Folder& folder, std::vector<FolderItem>& out, int& error) {
    // The listing is sorted even when readFolder reports an error, so a partial listing is still
    // in byte order of names; the caller decides what to do with it.
    const bool ok = ferry::platform::readFolder(folder.fd(), out, error);
    std::sort(out.begin(), out.end(), [](const FolderItem& a, const FolderItem& b) { return a.name < b.name; });
    return ok;
}

// relative is a stack of folder names from the given folder down to this one; each recursion
// pushes a name and pops it again, so it is unchanged on return.
void walkFolder(const std::shared_ptr<Folder>& folder, std::vector<std::string>& relative, bool wantSizes,
                WalkResult& result) {
    std::vector<FolderItem> entries;
    int error = 0;
    // A failed listing is recorded as a problem, but any entries read before the failure are still
    // walked; only an empty listing ends this folder.
    if (!listFolder(*folder, entries, error)) {
        result.problems.push_back(detail::errnoOutcome(error, folder->path()));
        if (entries.empty())
            return;
    }
    for (const FolderItem& e : entries) {
        FileKind type = e.kind;
        ferry::platform::FileStatus st;
        bool haveStat = false;
        // The type comes with the listing on most file systems; the rest need a look.
        if (type == FileKind::Unknown || (type == FileKind::Regular && wantSizes)) {
            // An entry whose status cannot be read is passed over without a problem entry.
            if (!ferry::platform::statusAt(folder->fd(), e.name.c_str(), st))
                continue;
            haveStat = true;
            type = st.kind;
        }
        // Only folders and regular files are taken; any other kind the listing or status reports
        // is passed over silently.
        if (type == FileKind::Folder) {
            int childError = 0;
            // A folder that cannot be opened is recorded with its full path and not descended
            // into, and its name is never pushed onto relative.
            std::shared_ptr<Folder> child = folder->child(e.name, false, childError);
            if (!child) {
                result.problems.push_back(detail::errnoOutcome(childError, folder->pathOf(e.name)));
                continue;
            }
            relative.push_back(e.name);
            // The folder is recorded with its own name appended, before its contents. Walking
            // "/data/photos" with subfolder "2020" gives folders {"photos"} then
            // {"photos","2020"}, and a file in 2020 gets relative {"photos","2020"}.
            result.folders.push_back(relative);
            walkFolder(child, relative, wantSizes, result);
            relative.pop_back();
        } else if (type == FileKind::Regular) {
            // The temporary files of runs of this program (a run going on beside this one) are not items.
            if (isReservedName(e.name) && isOwnTemporaryName(e.name))
                continue;
            WalkedFile f;
            f.source = Source{folder, e.name};
            f.relative = relative;
            // The size is only known when the entry was looked at, which for regular files happens
            // only with wantSizes; otherwise it stays 0.
            f.size = haveStat ? st.size : 0;
            f.device = folder->device();
            // The inode comes from the listing and the device from the open folder, so no extra
            // status call is needed for them.
            f.inode = e.fileId;
            result.files.push_back(std::move(f));
        }
    }
}

} // namespace

std::string folderName(const std::string& path) {
    std::error_code ec;
    // The absolute, normalised form gives a name even for relative inputs such as "." or
    // "photos/..". A trailing separator leaves an empty filename, so the parent is taken instead:
    // "photos/" becomes "photos".
    std::filesystem::path abs = std::filesystem::absolute(ferry::platform::pathFromText(path), ec).lexically_normal();
    if (!abs.has_filename())
        abs = abs.parent_path();
    return ferry::platform::pathText(abs.filename());
}

WalkResult walk(const std::vector<std::string>& paths, bool wantSizes) {
    WalkResult result;
    for (const std::string& given : paths) {
        ferry::platform::FileStatus st;
        // A path that cannot be looked at is recorded with errno and the walk moves to the next
        // one.
        if (!ferry::platform::statusOfPath(given.c_str(), st, false)) {
            result.problems.push_back(detail::errnoOutcome(errno, given));
            continue;
        }
        // A given regular file keeps an empty relative path, and its size, device and inode come
        // from the status just read, whatever wantSizes says.
        if (st.kind == FileKind::Regular) {
            Outcome failure;
            std::optional<Source> source = sourceAt(given, failure);
            if (!source) {
                result.problems.push_back(failure);
                continue;
            }
            WalkedFile f;
            f.source = std::move(*source);
            f.size = st.size;
            f.device = st.device;
            f.inode = st.fileId;
            result.files.push_back(std::move(f));
            continue;
        }
        // Anything that is neither a regular file nor a folder is refused as NotRegularFile rather
        // than skipped, unlike entries met inside a folder.
        if (st.kind != FileKind::Folder) {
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
        // The given folder's own name is the first element of every relative path under it.
        std::vector<std::string> relative{folderName(given)};
        result.folders.push_back(relative);
        walkFolder(folder, relative, wantSizes, result);
    }
    return result;
}

} // namespace ferry::engine
