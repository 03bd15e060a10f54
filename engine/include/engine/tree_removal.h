// Deleting a folder with everything in it, safely: every entry is reached through open folders and never
// through a symbolic link (a link is removed as a name, what it points to is left alone); regular files
// are wiped (platform/wipe.h) or only unlinked, as the program chooses; a folder without its owner's
// write permission gets it, as removing its entries needs it. What the program keeps (the drive's own
// program files) stays, and so does every folder that holds it.
#pragma once

#include "engine/folder.h"
#include "engine/outcome.h"
#include "engine/run.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ferry::engine {

struct TreeRemoval {
    bool wipeFiles = true; // overwrite regular files before they go (else they are only unlinked)
    // Entries (by path) that stay where they are; their folders stay too.
    std::function<bool(const std::string& path)> keep;
    // Told about each regular file removed (or not): its path, which file it was, and its outcome
    // (keptOtherNames: its bytes are still readable under another name).
    std::function<void(const std::string& path, std::uint64_t device, std::uint64_t inode, const Outcome&)>
        onFile;
};

// Removes the folder `folder` names and all it holds. Done when nothing of it is left; else the first
// failure (what could not be removed stays, and so do the folders that hold it), or Conflict when only
// kept entries are left. A name that is not a folder is removed as removeTree's entries are.
Outcome removeTree(Run& run, const Source& folder, const TreeRemoval& how = {});

} // namespace ferry::engine
