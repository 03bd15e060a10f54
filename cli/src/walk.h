// Turning the paths a user gave into the files to work on, and where each one's output goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ferry::cli {

struct SourceFile {
    std::filesystem::path path;        // as given or found
    std::filesystem::path relativeDir; // folder below the output root ("" for a file given directly)
    std::uint64_t size = 0;
};

struct WalkResult {
    std::vector<SourceFile> files;
    std::vector<std::filesystem::path> folders; // relative output folders to create, parents first
    struct Problem {
        std::string item, reason;
    };
    std::vector<Problem> problems; // inputs that cannot be walked
};

// Files below the given paths (folders recursively). Symbolic links are not followed; the tool's own
// temporary files are skipped.
WalkResult walkInputs(const std::vector<std::string>& paths);

// The last name of a folder path, also for "dir/" and ".".
std::filesystem::path folderName(const std::filesystem::path& folder);

} // namespace ferry::cli
