// The program's temporary folder, where decrypted copies are opened and files are prepared. It is
// private to the user and to this process: a folder "Ferrymac-<process id>" (0700, created and opened
// without following links) inside the user's private runtime folder. What earlier runs left behind
// (their process is gone) is wiped at start-up; nothing that is not a private folder of this user is
// ever removed. The operations ignore errors, as the program goes on without its folder.
#pragma once

#include "macformat/rs_util.h"

#include <string>

namespace ferry::mac {

class RSUtil : public ::RSUtil {
public:
    // The temporary folder of this process inside `root`.
    static std::string tempFolderPath(const std::string& root);

    // Wipes what an earlier run left at `path` (only a private folder of this user), then creates the
    // folder anew. False when it could not be made.
    bool CreateTempFolder(const std::string& path);
    // Wipes and removes the folder at `path` when it is a private folder of this user.
    void DeleteTempFolder(const std::string& path);
    // Wipes the temporary folders of earlier runs in `root` whose process no longer runs.
    static void removeStaleTempFolders(const std::string& root);
};

} // namespace ferry::mac
