/*
 * Finds up to limit paths under root that name the regular file with a given device and inode. The
 * walk goes depth first through open folder handles. Each folder's entries are checked before its
 * subfolders are opened, and the search ends once limit names are found.
 */
#include "platform/other_names.h"

#include "platform/file_io.h"
#include "platform/files.h"

namespace ferry::platform {

namespace {

struct Search {
    std::uint64_t device, inode;
    std::size_t limit;
    std::vector<std::string> found;
};

// Looks through the open folder `dir` and the folders below it, never through a link.
void searchFolder(FileHandle dir, const std::string& path, Search& s) {
    std::vector<FolderItem> items;
    int error = 0;
    readFolder(dir, items, error);
    std::vector<std::string> folders;
    for (const FolderItem& item : items) {
        FileStatus st;
        if (!statusAt(dir, item.name.c_str(), st))
            continue;
        if (st.device != s.device)
            continue; // another file system mounted below: not where this file's names are
        if (st.kind == FileKind::Folder)
            folders.push_back(item.name);
        else if (st.kind == FileKind::Regular && st.fileId == s.inode) {
            s.found.push_back(path + kPathSeparator + item.name);
            if (s.found.size() >= s.limit)
                return;
        }
    }
    // Subfolders come after all entries of this folder. The limit is rechecked before each
    // descent, so a full result opens no further folders.
    for (const std::string& name : folders) {
        if (s.found.size() >= s.limit)
            return;
        UniqueFd sub(openFolderAt(dir, name.c_str()));
        if (sub.valid())
            searchFolder(sub.get(), path + kPathSeparator + name, s);
    }
}

} // namespace

std::vector<std::string> namesOfFile(const std::string& root, std::uint64_t device, std::uint64_t inode,
                                     std::size_t limit) {
    if (limit == 0)
        return {};
    UniqueFd dir(openFolder(root.c_str()));
    if (!dir.valid())
        return {};
    std::string base = root;
    // Trailing separators are trimmed so joins add exactly one. A root of "/" becomes empty, so
    // results read "/a/b" rather than "//a/b".
    while (base.size() > 1 && isPathSeparator(base.back()))
        base.pop_back();
    Search s{device, inode, limit, {}};
    searchFolder(dir.get(), base.size() == 1 && isPathSeparator(base[0]) ? std::string() : base, s);
    return s.found;
}

} // namespace ferry::platform
