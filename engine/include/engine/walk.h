// Turning the paths a user gave into the files to work on, and where each one's output goes. Folders
// are read through open folder descriptors; symbolic links are neither followed nor listed, and the
// temporary files of runs of this program are left out.
#pragma once

#include "engine/folder.h"
#include "engine/outcome.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ferry::engine {

struct WalkedFile {
    Source source;
    // The folders below the output root that hold its output: {} for a file named directly, {"d", "sub"}
    // for d/sub/x when the folder d was named.
    std::vector<std::string> relative;
    std::uint64_t size = 0; // 0 when sizes were not wanted (files named directly always have theirs)
    std::uint64_t device = 0, inode = 0;
};

struct WalkResult {
    std::vector<WalkedFile> files;
    std::vector<std::vector<std::string>> folders; // output folders to make, parents first
    std::vector<Outcome> problems;                 // inputs that cannot be walked
};

WalkResult walk(const std::vector<std::string>& paths, bool wantSizes = true);

// The last name of a folder path, also for "dir/" and ".".
std::string folderName(const std::string& path);

} // namespace ferry::engine
