// A file encrypted in place or deleted under one name may have other names (hard links) that still show
// its contents: the engine leaves the bytes those names show and removes only the one. The person is told
// which file, and where its other names are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::app {

struct StillReadable {
    std::string path;                    // the name that was encrypted or deleted
    std::uint64_t device = 0, inode = 0; // the file it named
    std::vector<std::string> otherNames; // where the contents are still readable (below the drive's top)
};

// The entry for `path`, the file (`device`, `inode`) it named, with its other names below `root`.
StillReadable stillReadable(const std::string& path, std::uint64_t device, std::uint64_t inode,
                            const std::string& root);
// Finds the other names below `root` of each entry of `list`.
void findOtherNames(std::vector<StillReadable>& list, const std::string& root);

// The list as the person reads it: for each file its path, then `at` and its other names, or `elsewhere`
// when none is below the drive's top.
std::u16string describe(const std::vector<StillReadable>& list, std::u16string_view at,
                        std::u16string_view elsewhere);

} // namespace ferry::app
