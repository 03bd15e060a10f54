// The files and folders below a folder, in the order a workflow processes them (each folder's entries in
// listing order, a sub-folder walked where it stands), with where each one's output goes relative to the
// output root. Symbolic links are neither followed nor listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferry::win {

struct PlannedEntry {
    bool isFolder = false;
    std::string source;                // full path
    std::vector<std::string> relative; // a folder: its own output folder; a file: the folder that receives it
    std::uint64_t size = 0;            // files
};

struct FolderPlan {
    std::vector<PlannedEntry> entries;
    int error = 0; // errno of the first folder that could not be read
};

// The entries below `folder`, whose own output folder is `base`.
FolderPlan planFolder(const std::string& folder, const std::vector<std::string>& base);

// The name a file decrypts to: without a final ".xml" (in any case).
std::string plainNameOf(const std::string& name);

// The last name of a path ("b" for "/a/b" and "/a/b/").
std::string lastNameOf(const std::string& path);

// True when both paths lead to the same file (or, when either cannot be looked at, are spelt alike).
bool isSameFile(const std::string& a, const std::string& b);

// `folder` joined with the relative names and `name` (empty: none).
std::string joinPath(const std::string& folder, const std::vector<std::string>& relative,
                     const std::string& name = {});

} // namespace ferry::win
