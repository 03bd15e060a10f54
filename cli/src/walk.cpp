/*
 * Expands user paths into files and output folders. A regular file passes as given; a folder is
 * walked recursively, with its entries placed under the folder's own name. Errors are collected as
 * problems, not thrown. Symbolic links are not followed: a given one is reported as a problem, and
 * ones found inside folders are skipped.
 */
#include "walk.h"

#include "safe_file.h"

#include <cstring>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace ferry::cli {

fs::path folderName(const fs::path& folder) {
    std::error_code ec;
    // Making the path absolute and normal gives "." and "dir/" a name: "photos/" ends with an
    // empty filename, so its parent "photos" is used.
    fs::path abs = fs::absolute(folder, ec).lexically_normal();
    if (!abs.has_filename())
        abs = abs.parent_path();
    return abs.filename();
}

WalkResult walkInputs(const std::vector<std::string>& paths, bool wantSizes) {
    WalkResult result;
    for (const auto& given : paths) {
        fs::path p(given);
        struct stat st {};
        // lstat does not follow a link, so a given link is neither a file nor a folder here.
        if (::lstat(p.c_str(), &st) != 0) {
            result.problems.push_back({given, std::strerror(errno)});
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            result.files.push_back({p, {}, static_cast<std::uint64_t>(st.st_size)});
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            result.problems.push_back({given, "not a regular file or folder"});
            continue;
        }
        fs::path root = folderName(p);
        result.folders.push_back(root);
        std::error_code ec;
        fs::recursive_directory_iterator it(p, fs::directory_options::none, ec), end;
        if (ec) {
            result.problems.push_back({given, ec.message()});
            continue;
        }
        // An increment error ends the walk of that folder, keeping what was found so far.
        for (; it != end; it.increment(ec)) {
            if (ec) {
                result.problems.push_back({given, ec.message()});
                break;
            }
            const fs::path& entry = it->path();
            // The type comes with the folder listing (no look-up of its own on most file systems).
            std::error_code tec;
            if (it->is_symlink(tec))
                continue;
            // Given "docs", the entry "docs/a/b.txt" gets rel "docs/a/b.txt" and relativeDir
            // "docs/a".
            fs::path rel = root / entry.lexically_relative(p);
            if (it->is_directory(tec)) {
                result.folders.push_back(rel);
            } else if (it->is_regular_file(tec)) {
                if (isTemporaryName(entry.filename().string()))
                    continue;
                std::uint64_t size = 0;
                struct stat est {};
                // The size stays 0 when sizes are not wanted or lstat fails.
                if (wantSizes && ::lstat(entry.c_str(), &est) == 0)
                    size = static_cast<std::uint64_t>(est.st_size);
                result.files.push_back({entry, rel.parent_path(), size});
            }
        }
    }
    return result;
}

} // namespace ferry::cli
