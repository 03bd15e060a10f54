// A folder's entries as a file manager presents them: folders first, then everything else, each group in
// name order (letters without regard to case, runs of digits by their value, so "File 2" comes before
// "File 10"). The programs show folders in this order and never sort them themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::platform {

struct FolderEntry {
    std::string name;          // as the file system spells it
    bool isFolder = false;     // a folder of its own (a symbolic link is never taken for one)
    bool isLink = false;       // a symbolic link; shown, never followed
    std::uint64_t size = 0;    // bytes (regular files)
    std::int64_t modified = 0; // last write, seconds since the epoch
};

enum class ListWhat { Everything, FoldersOnly };

struct FolderListing {
    std::vector<FolderEntry> entries;
    int error = 0; // errno when the folder itself could not be read; entries then empty
};

// The entries of `folder` ("." and ".." left out, hidden ones included). With FoldersOnly only the
// folders, and their sizes and times are not looked up.
FolderListing listFolder(const std::string& folder, ListWhat what = ListWhat::Everything);

// True when `folder` holds at least one folder (stops at the first one).
bool hasSubfolder(const std::string& folder);

// The name order above, as a strict weak order.
bool nameLess(std::string_view a, std::string_view b);

} // namespace ferry::platform
